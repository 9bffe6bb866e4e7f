#include "static/content_type_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "static/content_disposition.h"

namespace postern::static_content {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

TEST(ContentTypeTable, Shape) {
  const auto rows = ContentTypeTable::rows();
  ASSERT_FALSE(rows.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_GE(row.count, 1);
    ASSERT_LE(row.count, 3);
    if (i > 0) {
      EXPECT_LT(rows[i - 1].key, row.key);
    }
    for (char c : row.key) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') << row.key;
    }
    std::string lower(row.types[0]);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(row.preferred_lower, lower) << row.key;
    EXPECT_NE(row.types[0].find('/'), std::string_view::npos) << row.key;
  }
}

TEST(ContentTypeTable, EveryKeyIsFoundInAnyLetterCase) {
  for (const auto& row : ContentTypeTable::rows()) {
    std::string upper(row.key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto found = ContentTypeTable::lookup(upper);
    ASSERT_TRUE(found) << upper;
    EXPECT_EQ(found->front(), row.types[0]) << upper;
    EXPECT_EQ(found->size(), row.count) << upper;
  }
}

TEST(ContentTypeTable, Misses) {
  using namespace std::string_view_literals;
  for (std::string_view ext : {""sv, "qqq"sv, "htm_"sv, "html5"sv, "htmlx"sv, "a"sv, "zzzz"sv, "h\xC3\xA9"sv, "\xFF"sv,
                               "ssisdeploymentmanifestssisdeploymentmanifest"sv,
                               // a key's first eight bytes with another length or another end
                               "ecelp480"sv, "ecelp48000"sv, "ecelp4801"sv, "htm\0"sv, "HTM@"sv}) {
    EXPECT_FALSE(ContentTypeTable::lookup(ext)) << ext;
  }
}

TEST(ContentTypeTable, UnicodeFoldingToAscii) {
  // KELVIN SIGN folds to "k" and LONG S to "s", as Unicode case folding has it.
  EXPECT_EQ(ContentTypeTable::preferred_type("\xE2\x84\xAAml"), ContentTypeTable::preferred_type("kml"));
  EXPECT_EQ(ContentTypeTable::preferred_type("\xC5\xBFvg"), "image/svg+xml");
}

// The product's fixed rows, with what a response sends for each.
TEST(ContentTypeTable, FixedRowsAndWhatIsSent) {
  std::ifstream in(POSTERN_SOURCE_DIR "/tools/content_types/fixed_types.tsv");
  ASSERT_TRUE(in);
  size_t rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto fields = split(line, '\t');
    ASSERT_EQ(fields.size(), 4u) << line;
    const auto& ext = fields[0];
    const auto types = split(fields[1], ' ');
    const auto found = ContentTypeTable::lookup(ext);
    ASSERT_TRUE(found) << ext;
    ASSERT_EQ(found->size(), types.size()) << ext;
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ((*found)[i], types[i]) << ext;
    const std::string_view type = *ContentTypeTable::preferred_type(ext);
    EXPECT_EQ(content_type_value(type), fields[2]) << ext;
    EXPECT_EQ(disposition_for(type), fields[3]) << ext;
    // The same, as worked out with the table.
    const auto media = ContentTypeTable::media_type(ext);
    ASSERT_TRUE(media) << ext;
    EXPECT_EQ(media->content_type_value, fields[2]) << ext;
    EXPECT_EQ(media->disposition, fields[3]) << ext;
    ++rows;
  }
  EXPECT_EQ(rows, 64u);
}

}  // namespace
}  // namespace postern::static_content
