// The /web tree, file names in headers, and the credentials on every error path.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>

#include "auth/credentials.h"
#include "server/server.h"
#include "tests/e2e/server_fixture.h"

namespace postern::testing {
namespace {

// Starts a server over a temporary site, sends it HTTP requests and checks the exact answers. The
// fixture tests share one tree of awkwardly named files: `request` turns a target into a raw
// response, which the tests split into status, fields and body. The credentials test builds its
// own site and server instead, because output has to be redirected before the server starts. It
// gathers answers and output into two strings and searches them once the server is gone.
class WebTree : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.write("a.txt", "A-FILE");
    site_.write("sub/b.txt", "B-FILE");
    site_.write(".hidden", "HIDDEN-FILE");
    site_.write("sub/.git/config", "GIT-CONFIG");
    site_.write("a%2Fb", "PERCENT-NAMED");
    site_.write("a+b", "PLUS-NAMED");
    site_.write("a\\b.txt", "BACKSLASH-NAMED");
    site_.write("outside/secret.txt", "OUTSIDE-SECRET", true);
    // A relative link target resolves from the link's own folder, so this leaves the web folder
    // and reaches `outside` beside it.
    std::filesystem::create_symlink("../outside/secret.txt", site_.web() / "link");
    server_ = start_site_server(site_);
  }

  // A failed fetch becomes an empty string, so callers must check for that before they read a
  // status from it.
  std::string request(std::string_view target) {
    auto response = fetch(server_->port(), get(target));
    return response.value_or("");
  }

  // Declared before the server so that it is destroyed after it: the files outlive the server that
  // reads them.
  TempSite site_;
  std::unique_ptr<TestServer> server_;
};

// `name` labels a failure; `body` is compared exactly, so an empty one demands an empty body
// rather than skipping the check.
struct TraversalCase {
  std::string name;
  std::string target;
  std::string status;
  std::string body;
};

// These two strings must stay above the table, which copies them during initialization in order of
// definition.
const std::string starts_with_dot = "segment started with invalid character: ('.')";
const std::string contains_slash = "segment contained invalid character ('/')";

// Targets are decoded once and then judged by segment. `a%252Fb` becomes the name `a%2Fb` and is
// found, while `..%252F..%252Foutside` becomes one segment that starts with a dot and gets 400. A
// segment that is exactly `..`, raw or encoded, steps up but stops at the mount's root:
// `sub/../../a.txt` still yields `a.txt`. A backslash separates nothing, so
// `sub%5C..%5C..%5Coutside` is one unknown name and gets 404.
const TraversalCase traversal_cases[] = {
    TraversalCase{"plain_file", "/web/a.txt", "200", "A-FILE"},
    TraversalCase{"raw_dotdot_stays_inside", "/web/../../outside/secret.txt", "404", ""},
    TraversalCase{"raw_dotdot_to_a_file", "/web/sub/../../a.txt", "200", "A-FILE"},
    TraversalCase{"encoded_dots_lower", "/web/%2e%2e/%2e%2e/outside/secret.txt", "404", ""},
    TraversalCase{"encoded_dots_upper", "/web/%2E%2E/a.txt", "200", "A-FILE"},
    TraversalCase{"encoded_slash", "/web/..%2F..%2Foutside%2Fsecret.txt", "400", contains_slash},
    TraversalCase{"encoded_slash_lower", "/web/sub%2fb.txt", "400", contains_slash},
    TraversalCase{"double_encoded_slash_is_a_name", "/web/a%252Fb", "200", "PERCENT-NAMED"},
    TraversalCase{"double_encoded_dotdot", "/web/..%252F..%252Foutside", "400", starts_with_dot},
    TraversalCase{"encoded_plus", "/web/a%2Bb", "200", "PLUS-NAMED"},
    TraversalCase{"raw_plus", "/web/a+b", "200", "PLUS-NAMED"},
    TraversalCase{"backslash_is_a_name", "/web/a\\b.txt", "200", "BACKSLASH-NAMED"},
    TraversalCase{"backslash_dotdot", "/web/..\\..\\outside\\secret.txt", "400", starts_with_dot},
    TraversalCase{"encoded_backslash_dotdot", "/web/sub%5C..%5C..%5Coutside", "404", ""},
    TraversalCase{"double_slash_inside", "/web//sub//b.txt", "200", "B-FILE"},
    TraversalCase{"double_slash_before_mount", "//web/a.txt", "404", ""},
    TraversalCase{"hidden_file", "/web/.hidden", "400", starts_with_dot},
    TraversalCase{"hidden_file_encoded", "/web/%2ehidden", "400", starts_with_dot},
    TraversalCase{"hidden_directory", "/web/sub/.git/config", "400", starts_with_dot},
    TraversalCase{"single_dot", "/web/./a.txt", "400", starts_with_dot},
    TraversalCase{"nul_does_not_cut_the_name", "/web/a.txt%00.png", "404", ""},
    TraversalCase{"escape_of_invalid_utf8_is_replaced_then_not_found", "/web/%ff.txt", "404", ""},
    TraversalCase{"raw_byte_above_ascii_is_malformed", "/web/\xff.txt", "400", ""},
    TraversalCase{"symlink_out_of_the_tree_is_followed", "/web/link", "200", "OUTSIDE-SECRET"},
    TraversalCase{"directory", "/web/sub", "404", "unable to render directory without index file"},
    TraversalCase{"mount_case_differs", "/WEB/a.txt", "404", ""},
};

TEST_F(WebTree, TraversalFollowsTheSegmentRules) {
  for (const TraversalCase& c : traversal_cases) {
    SCOPED_TRACE(c.name);
    std::string response = request(c.target);
    // Ends the whole test on a lost answer, whereas the EXPECT lines below let the remaining cases
    // run.
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(status_of(response), c.status) << response;
    EXPECT_EQ(body_of(response), c.body) << response;
  }
}

TEST_F(WebTree, FileNamesCannotInjectHeaderLines) {
  site_.write("x\r\nSet-Cookie: session=stolen.txt", "INJECTED-NAME");
  site_.write("bad\x01name.txt", "CONTROL-NAME");

  std::string injected = request("/web/x%0D%0ASet-Cookie:%20session=stolen.txt");
  ASSERT_EQ(status_of(injected), "200") << injected;
  EXPECT_EQ(body_of(injected), "INJECTED-NAME");
  // CR and LF come back percent-encoded inside the quoted name, while the space decoded from `%20`
  // stays a plain space.
  EXPECT_EQ(field_of(injected, "content-disposition"), "inline; filename=\"x%0D%0ASet-Cookie: session=stolen.txt\"");
  // Cut at the blank line so that the searches below cover header lines only.
  std::string head(injected.substr(0, injected.find("\r\n\r\n")));
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nset-cookie"), std::string::npos) << head;

  // Byte 0x01 is not escaped as CR and LF are, so building the header fails and the answer is a
  // 500 without that field.
  std::string control = request("/web/bad%01name.txt");
  EXPECT_EQ(status_of(control), "500") << control;
  EXPECT_EQ(body_of(control), "failed to parse header value");
  EXPECT_FALSE(field_of(control, "content-disposition").has_value());
}

/// Redirects the process's standard output and error into files while alive.
class CapturedOutput {
 public:
  CapturedOutput() {
    // Text still buffered from before belongs to the real output; unflushed, it would land in the
    // capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      // Keeps the original descriptor open for `finish`; descriptors 1 and 2 use slots 0 and 1.
      saved_[fd - 1] = ::dup(fd);
      FILE* file = std::tmpfile();
      files_[fd - 1] = file;
      ::dup2(::fileno(file), fd);
    }
  }
  /// Restores the descriptors and returns what was written to both.
  std::string finish() {
    // Must come before the descriptors are restored, or buffered text would miss the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string all;
    for (int fd : {1, 2}) {
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
      FILE* file = files_[fd - 1];
      // The duplicated descriptor shares its file offset with `file`, so writing left it at the
      // end and reading needs a rewind.
      std::fseek(file, 0, SEEK_SET);
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) all.append(buffer, n);
      std::fclose(file);
    }
    return all;
  }

 private:
  int saved_[2];
  FILE* files_[2];
};

TEST(Secrets, CredentialsNeverAppearInAnyAnswerOrOutput) {
  TempSite site;
  site.write("a.txt", "A-FILE");
  site.write("index.html", "<p>index</p>");
  site.write("bad\x01.txt", "x");
  // Drops the six characters of "Basic ", leaving the encoded pair, which would reveal the
  // credentials as surely as plain text.
  const std::string encoded = authorization().substr(6);

  CapturedOutput captured;
  std::string answers;
  {
    // The inner scope destroys the server before the capture ends, so output from its shutdown is
    // checked too.
    auto settings = e2e_settings();
    // Short enough for the silent client below to get its 408 within its three-second read.
    settings.http.head_timeout = 300ms;
    auto server = start_site_server(site, settings);
    const uint16_t port = server->port();
    // Closing the write side tells the server that no further request follows, so the read can run
    // to the end of the stream.
    auto ask = [&](const std::string& bytes) {
      RawClient client(port);
      client.send(bytes);
      client.shutdown_write();
      answers += client.read_until_close(3000ms);
    };
    auto wrong = [&](std::string_view user, std::string_view password) {
      return "GET / HTTP/1.1\r\nAuthorization: " + basic_credentials(user, password) + "\r\n\r\n";
    };
    ask(wrong(e2e_user, "wrong"));                                                       // 401, right user
    ask(wrong("wrong", e2e_password));                                                   // 401, right password
    ask(wrong(std::string(e2e_user) + "X", std::string(e2e_password)));                  // 401
    ask("GET / HTTP/1.1\r\nAuthorization: basic " + encoded + "\r\n\r\n");               // 401, scheme case
    ask("GET / HTTP/1.1\r\nAuthorization: Basic " + encoded + "\r\n bad fold\r\n\r\n");  // 400
    ask("GET / HTTP/9.9\r\nAuthorization: Basic " + encoded + "\r\n\r\n");               // 400
    ask(get("/missing"));                                                                // 404
    ask(get("/", "", "DELETE"));                                                         // 405
    ask(get("/web/a.txt", "Range: bytes=100-200\r\n"));                                  // 416
    ask(get("/web/a.txt", "If-Match: \"nope\"\r\n"));                                    // 412
    ask(get("/web/a.txt", "X-Pad: " + std::string(140000, 'p') + "\r\n"));               // 431
    ask(get("/web/bad%01.txt"));                                                         // 500
    ask(get("/web/.env"));                                                               // 400
    RawClient silent(port);
    answers += silent.read_until_close(3000ms);  // 408
    // A second server on the same port cannot start.
    auto second = server::Server::create(
        e2e_settings(), app::make_app_factory(auth::Credentials{std::string(e2e_user), std::string(e2e_password)},
                                              site.web().string()));
    // Must run while the first server still holds the port, since the bind error's text is one of
    // the answers searched.
    auto bound = second->bind("127.0.0.1", port);
    EXPECT_FALSE(bound.has_value());
    if (!bound) answers += bound.error().description;
  }
  // Start-up errors about the settings themselves name the setting, never the value.
  auto missing = auth::read_credentials([](const char* name) -> const char* {
    // Supplies the user name only, so the error concerns the password while a real user name is at
    // hand to leak.
    return std::string_view(name) == "BASIC_AUTH_USER" ? e2e_user.data() : nullptr;
  });
  if (!missing) answers += missing.error();
  // Restores the output before the checks below, so that their failure messages reach the real
  // terminal and not the capture.
  std::string output = captured.finish();

  // Guards against an empty success: a secret's absence proves little unless these error answers
  // really occurred. The spaces around each code match it as a status line writes it.
  for (std::string_view status : {" 400 ", " 401 ", " 404 ", " 405 ", " 408 ", " 412 ", " 416 ", " 431 ", " 500 "}) {
    EXPECT_NE(answers.find(status), std::string::npos) << "no" << status << "answer was exercised";
  }
  for (std::string_view secret : {e2e_user, e2e_password, std::string_view(encoded)}) {
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(output, "") << "the server wrote to stdout or stderr";
}

}  // namespace
}  // namespace postern::testing
