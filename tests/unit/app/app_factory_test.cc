#include "app/app_factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/response_fields.h"
#include "tests/support/temp_dir.h"

namespace postern::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view good_authorization = "Basic YWxpY2U6U2VjcmV0MQ==";  // alice:Secret1
const std::string index_html = "<!doctype html><title>t</title><p>hello</p>\n";
const std::string favicon_bytes = std::string("\0\0\1\0icon", 8);
const std::string asset_text = "asset body\n";

// A fresh directory holding web/ with the two fixed pages and one asset; removed afterwards.
class TempSite {
 public:
  TempSite() {
    fs::create_directory(web());
    write(web() / "index.html", index_html);
    write(web() / "favicon.ico", favicon_bytes);
    write(web() / "a.txt", asset_text);
  }
  fs::path root() const { return dir_.path(); }
  fs::path web() const { return root() / "web"; }

  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

 private:
  testing::TempDir dir_{"postern-app"};
};

http::Request make_request(std::string_view method, std::string_view path, bool with_credentials) {
  http::Request request;
  request.method = method;
  request.path = path;
  request.fields.push_back({"host", "localhost"});
  if (with_credentials) request.fields.push_back({"authorization", good_authorization});
  return request;
}

class AppFactoryTest : public ::testing::Test {
 protected:
  TempSite site_;
  std::unique_ptr<http::Handler> app_ = make_app_factory(auth::Credentials{"alice", "Secret1"}, site_.web().string())();
};

TEST_F(AppFactoryTest, EveryPathAndMethodWithoutCredentialsGetsTheChallenge) {
  for (std::string_view method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    for (std::string_view path : {"/", "/favicon.ico", "/web", "/web/a.txt", "/web/missing", "/missing", "/%2F"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      const http::Response response = app_->handle(make_request(method, path, false));
      EXPECT_EQ(response.status, 401);
      ASSERT_TRUE(postern::testing::field_value(response, "www-authenticate"));
      EXPECT_EQ(*postern::testing::field_value(response, "www-authenticate"), "Basic realm=\"Restricted Area\"");
      EXPECT_EQ(response.body.length(), 0u);
    }
  }
}

TEST_F(AppFactoryTest, AuthenticatedRequestsAreRouted) {
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view path;
    uint16_t status;
    uint64_t length;
  };
  const Case cases[] = {
      {"index_page", "GET", "/", 200, index_html.size()},
      {"favicon", "GET", "/favicon.ico", 200, favicon_bytes.size()},
      {"favicon_encoded_dot", "GET", "/favicon%2Eico", 200, favicon_bytes.size()},
      {"asset_under_web", "GET", "/web/a.txt", 200, asset_text.size()},
      {"missing_path", "GET", "/missing", 404, 0},
      {"index_file_name_not_routed", "GET", "/index.html", 404, 0},
      {"head_root", "HEAD", "/", 405, 0},
      {"post_favicon", "POST", "/favicon.ico", 404, 0},
      {"head_favicon", "HEAD", "/favicon.ico", 404, 0},
      {"encoded_slash_is_not_root", "GET", "/%2F", 404, 0},
      {"double_slash_is_not_root", "GET", "//", 404, 0},
      {"web_prefix_needs_segment_end", "GET", "/weba.txt", 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = app_->handle(make_request(c.method, c.path, true));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.length(), c.length);
  }
}

TEST_F(AppFactoryTest, IndexPageCarriesItsContentType) {
  const http::Response response = app_->handle(make_request("GET", "/", true));
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(postern::testing::field_value(response, "content-type"));
  EXPECT_EQ(*postern::testing::field_value(response, "content-type"), "text/html; charset=utf-8");
}

// The fixed pages open their file on every request, so a removed file is noticed at once.
TEST_F(AppFactoryTest, RemovedIndexGivesTheFailedOpenAnswerUntilItIsBack) {
  fs::remove(site_.web() / "index.html");
  const http::Response missing = app_->handle(make_request("GET", "/", true));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.bytes, "No such file or directory (os error 2)");

  TempSite::write(site_.web() / "index.html", "replaced");
  const http::Response back = app_->handle(make_request("GET", "/", true));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body.length(), std::string("replaced").size());
}

// Each fixed page keeps its validators between requests; they must follow its own file.
TEST_F(AppFactoryTest, FixedPageTagsFollowTheirOwnFile) {
  auto tag_of = [&](std::string_view path) {
    const http::Response response = app_->handle(make_request("GET", path, true));
    EXPECT_EQ(response.status, 200) << path;
    return std::string(postern::testing::field_value(response, "etag").value_or("none"));
  };
  const std::string index_tag = tag_of("/");
  const std::string icon_tag = tag_of("/favicon.ico");
  EXPECT_NE(index_tag, icon_tag);
  EXPECT_EQ(tag_of("/"), index_tag) << "an unchanged file keeps its tag";

  TempSite::write(site_.web() / "index.html", index_html + "<p>more</p>\n");
  const std::string changed_tag = tag_of("/");
  EXPECT_NE(changed_tag, index_tag) << "a changed file gets a new tag";
  EXPECT_EQ(tag_of("/favicon.ico"), icon_tag);

  http::Request conditional = make_request("GET", "/", true);
  conditional.fields.push_back({"if-none-match", changed_tag});
  EXPECT_EQ(app_->handle(conditional).status, 304);
}

TEST(AppFactoryDefaults, ServesWebBelowTheWorkingDirectory) {
  TempSite site;
  const fs::path previous = fs::current_path();
  fs::current_path(site.root());
  auto app = make_app_factory(auth::Credentials{"alice", "Secret1"})();
  const http::Response response = app->handle(make_request("GET", "/", true));
  fs::current_path(previous);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.length(), index_html.size());
}

// Started where ./web does not resolve, "/web" must not fall back to the working directory,
// whose files (here a secret beside the missing site) would then be published.
TEST(AppFactoryWithoutSite, WebServesNothingAndFixedPagesWaitForTheSite) {
  testing::TempDir dir("postern-app");
  TempSite::write(dir.path() / "secret.txt", "do not serve\n");
  TempSite::write(dir.path() / "index.html", index_html);
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto app = make_app_factory(auth::Credentials{"alice", "Secret1"})();
  auto status_of = [&](std::string_view method, std::string_view path) {
    return app->handle(make_request(method, path, true)).status;
  };
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view path;
    uint16_t status;
  };
  const Case before[] = {
      {"file_beside_the_site", "GET", "/web/secret.txt", 404},
      {"head_of_file_beside_the_site", "HEAD", "/web/secret.txt", 404},
      {"climbing_to_it", "GET", "/web/x/../secret.txt", 404},
      {"index_beside_the_site", "GET", "/web/index.html", 404},
      {"mount", "GET", "/web", 404},
      {"mount_slash", "GET", "/web/", 404},
      {"index_page_not_yet_there", "GET", "/", 404},
      {"other_method", "POST", "/web/secret.txt", 405},
  };
  for (const auto& c : before) EXPECT_EQ(status_of(c.method, c.path), c.status) << c.name;
  const http::Response secret = app->handle(make_request("GET", "/web/secret.txt", true));
  EXPECT_TRUE(secret.headers.empty()) << "the route table's bare 404";
  EXPECT_EQ(secret.body.length(), 0u);

  // The site deployed later: the fixed pages find it, the tree stays empty until a restart.
  fs::create_directory("web");
  TempSite::write("web/index.html", index_html);
  TempSite::write("web/favicon.ico", favicon_bytes);
  TempSite::write("web/a.txt", asset_text);
  const Case after[] = {
      {"index_page", "GET", "/", 200},
      {"favicon", "GET", "/favicon.ico", 200},
      {"asset", "GET", "/web/a.txt", 404},
      {"file_beside_the_site", "GET", "/web/secret.txt", 404},
  };
  for (const auto& c : after) EXPECT_EQ(status_of(c.method, c.path), c.status) << c.name;
  fs::current_path(previous);
}

TEST(DescribeSite, NamesTheResolvedDirectoryOrWhatWebAnswers) {
  TempSite site;
  const fs::path linked = site.root() / "link";
  fs::create_directory_symlink(site.web(), linked);
  EXPECT_EQ(describe_site(linked.string()), "serving " + fs::canonical(site.web()).string());

  const std::string missing = (site.root() / "gone").string();
  const std::string text = describe_site(missing);
  EXPECT_TRUE(text.starts_with(missing + " could not be resolved (No such file or directory (os error 2))")) << text;
  EXPECT_NE(text.find("/web answers 405 to methods other than GET and HEAD, 400 to refused names and 404 to the rest"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one status line";
}

}  // namespace
}  // namespace postern::app
