/*
 * Checks the lookup from file extension to media type against the table's own rows and against a
 * tab-separated list of fixed rows. For a row, the expected answer is built by passing its
 * preferred type to content_type_value and disposition_for, so a lookup must agree with those two
 * functions. The fixed list then pins the results of both ways to literal text. Misses and Unicode
 * folding are checked with literal extensions.
 */
#include "static/content_type_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "static/content_disposition.h"
#include "tests/support/content_type_rows.h"

namespace postern::static_content {
namespace {

// Empty parts in the middle are kept, but a separator at the end adds none: "a\tb\t" gives two
// parts, and empty text gives none. A fixed row with an empty last field would therefore fail the
// count of four.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

using postern::testing::content_type_rows;

// What a response sends for the files of a row, worked out here from its preferred type.
ContentTypeTable::MediaType sent_for(const ContentTypeTable::Row& row) {
  return {content_type_value(row.preferred_lower), disposition_for(row.preferred_lower)};
}

// The ASSERT returns from this helper only. It guards the two dereferences, while the calling loop
// goes on with its next key.
void expect_same(const std::optional<ContentTypeTable::MediaType>& got, const ContentTypeTable::MediaType& expected,
                 std::string_view what) {
  ASSERT_TRUE(got) << what;
  EXPECT_EQ(got->content_type_value, expected.content_type_value) << what;
  EXPECT_EQ(got->disposition, expected.disposition) << what;
}

TEST(ContentTypeTable, Shape) {
  const std::span<const ContentTypeTable::Row> rows = content_type_rows;
  ASSERT_FALSE(rows.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_GE(row.count, 1);
    ASSERT_LE(row.count, 3);
    // Strict order rules out duplicate keys as well as misplaced ones.
    if (i > 0) {
      EXPECT_LT(rows[i - 1].key, row.key);
    }
    for (char c : row.key) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') << row.key;
    }
    std::string lower(row.types[0]);
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(row.preferred_lower, lower) << row.key;
    EXPECT_NE(row.types[0].find('/'), std::string_view::npos) << row.key;
  }
}

TEST(ContentTypeTable, EveryKeyIsFoundInAnyLetterCase) {
  for (const auto& row : content_type_rows) {
    std::string upper(row.key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_same(ContentTypeTable::media_type(row.key), sent_for(row), row.key);
    expect_same(ContentTypeTable::media_type(upper), sent_for(row), upper);
  }
}

TEST(ContentTypeTable, Misses) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length: "htm\0"sv has four characters, whereas a view made from
  // the plain literal would stop at the NUL and become "htm".
  for (std::string_view ext : {""sv, "qqq"sv, "htm_"sv, "html5"sv, "htmlx"sv, "a"sv, "zzzz"sv, "h\xC3\xA9"sv, "\xFF"sv,
                               "ssisdeploymentmanifestssisdeploymentmanifest"sv,
                               // a key's first eight bytes with another length or another end
                               "ecelp480"sv, "ecelp48000"sv, "ecelp4801"sv, "htm\0"sv, "HTM@"sv}) {
    EXPECT_FALSE(ContentTypeTable::media_type(ext)) << ext;
  }
}

TEST(ContentTypeTable, UnicodeFoldingToAscii) {
  // KELVIN SIGN folds to "k" and LONG S to "s", as Unicode case folding has it.
  expect_same(ContentTypeTable::media_type("\xE2\x84\xAAml"), sent_for(*postern::testing::find_content_type_row("kml")),
              "kelvin sign");
  const auto svg = ContentTypeTable::media_type("\xC5\xBFvg");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->content_type_value, "image/svg+xml");
}

// The product's fixed rows, with what a response sends for each.
TEST(ContentTypeTable, FixedRowsAndWhatIsSent) {
  std::ifstream in(POSTERN_SOURCE_DIR "/tools/content_types/fixed_types.tsv");
  ASSERT_TRUE(in);
  size_t rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto fields = split(line, '\t');
    // The fields are the extension, its types separated by spaces with the preferred one first,
    // the Content-Type value and the disposition.
    ASSERT_EQ(fields.size(), 4u) << line;
    const auto& ext = fields[0];
    const auto types = split(fields[1], ' ');
    const auto* row = postern::testing::find_content_type_row(ext);
    ASSERT_TRUE(row) << ext;
    // Equal counts are required first, so that the loop below reads no type beyond those the row
    // has.
    ASSERT_EQ(row->count, types.size()) << ext;
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(row->types[i], types[i]) << ext;
    EXPECT_EQ(content_type_value(row->preferred_lower), fields[2]) << ext;
    EXPECT_EQ(disposition_for(row->preferred_lower), fields[3]) << ext;
    // The same, as worked out with the table.
    const auto media = ContentTypeTable::media_type(ext);
    ASSERT_TRUE(media) << ext;
    EXPECT_EQ(media->content_type_value, fields[2]) << ext;
    EXPECT_EQ(media->disposition, fields[3]) << ext;
    ++rows;
  }
  // The exact count stops an emptied or shortened list from passing; adding a fixed row means
  // raising it.
  EXPECT_EQ(rows, 64u);
}

}  // namespace
}  // namespace postern::static_content
