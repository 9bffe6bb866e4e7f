// Running out of descriptors, files that change or cannot be read, pages that are directories.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace postern::testing {
namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int highest_open_fd() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Lowers the descriptor limit and takes every descriptor left; give_back() (or leaving the
// scope, so a failed assertion leaves no exhausted process behind) closes them and restores it.
class ExhaustedDescriptors {
 public:
  static constexpr rlim_t low_limit = 1024;

  /// False when so many descriptors are open already that the lowered limit leaves no room.
  static bool possible() { return highest_open_fd() < int(low_limit) - 64; }

  ExhaustedDescriptors() {
    restore_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, low_limit);
    if (!restore_ || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    exhausted_ = errno == EMFILE;
  }
  ~ExhaustedDescriptors() { give_back(); }
  ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
  ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;

  bool exhausted() const { return exhausted_; }

  void give_back() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    restore_ = false;
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool restore_ = false;
  bool exhausted_ = false;
};

TEST(DescriptorExhaustion, AcceptBacksOffWithoutSpinningAndResumes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (report pipes, /proc reads): a
  // process with none free is outside what they support. Plain builds run this test.
  GTEST_SKIP() << "not meaningful under a sanitizer runtime";
#endif
  TempSite site;
  site.write("a.txt", "A-FILE");
  auto server = start_site_server(site);
  const uint16_t port = server->port();
  // The server takes descriptors while it starts (loops, wake-ups): only a served request
  // shows that it is done, and the test must not take them away before.
  ASSERT_TRUE(fetch(port, get("/web/a.txt")).has_value());

  if (!ExhaustedDescriptors::possible()) GTEST_SKIP() << "too many descriptors already open";

  // Client sockets first: connecting needs no new descriptor, accepting does.
  constexpr int client_count = 4;
  int clients[client_count];
  for (int& fd : clients) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ExhaustedDescriptors exhaustion;
  ASSERT_TRUE(exhaustion.exhausted());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = get("/web/a.txt", "Connection: close\r\n");
  for (int fd : clients) ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

  // Exhausted: the accept thread must wait, not spin.
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double cpu_used = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double share = cpu_used / wall;
  std::printf("cpu while exhausted: %.3f s over %.2f s (%.1f %% of one core)\n", cpu_used, wall, share * 100);
  RecordProperty("exhausted_cpu_percent", std::to_string(share * 100));
  EXPECT_LT(share, 0.20);

  // Nothing was answered while no descriptor was free.
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }

  exhaustion.give_back();
  const auto freed = std::chrono::steady_clock::now();
  for (int fd : clients) {
    std::string all;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 3000) > 0) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, size_t(n));
    }
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
    EXPECT_EQ(body_of(all), "A-FILE");
    ::close(fd);
  }
  // The listener comes back within its back-off of half a second.
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 2000ms);
  auto after = fetch(port, get("/web/a.txt"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(status_of(*after), "200");
}

TEST(DescriptorExhaustion, FileThatCannotBeOpenedIsUnavailableNotMissing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not meaningful under a sanitizer runtime";
#endif
  TempSite site;
  site.write("a.txt", "A-FILE");
  auto server = start_site_server(site);
  // An open connection needs no new descriptor for its next request; the file does.
  RawClient client(server->port());
  ASSERT_TRUE(client.send(get("/web/a.txt")));
  auto first = client.read_response();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(status_of(*first), "200");

  if (!ExhaustedDescriptors::possible()) GTEST_SKIP() << "too many descriptors already open";
  ExhaustedDescriptors exhaustion;
  ASSERT_TRUE(exhaustion.exhausted());

  ASSERT_TRUE(client.send(get("/web/a.txt")));
  auto exhausted = client.read_response();
  exhaustion.give_back();
  ASSERT_TRUE(exhausted.has_value());
  EXPECT_EQ(status_of(*exhausted), "503") << *exhausted;
  EXPECT_EQ(field_of(*exhausted, "content-length"), "0");
  EXPECT_EQ(body_of(*exhausted), "");

  // Descriptors back: the same connection gets the file again.
  ASSERT_TRUE(client.send(get("/web/a.txt")));
  auto after = client.read_response();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(status_of(*after), "200");
  EXPECT_EQ(body_of(*after), "A-FILE");
}

TEST(ChangingFiles, FileTruncatedDuringADownloadDropsOnlyThatConnection) {
  TempSite site;
  site.write("a.txt", "A-FILE");
  constexpr off_t full = 64 << 20;
  auto big = site.write("big.bin", "");
  ASSERT_EQ(::truncate(big.c_str(), full), 0);
  auto server = start_site_server(site);

  SmallWindowClient client(server->port());
  ASSERT_TRUE(client.send(get("/web/big.bin")));
  std::string first = client.read_some(65536, 3000ms);
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_NE(first.find("\r\ncontent-length: " + std::to_string(full) + "\r\n"), std::string::npos);
  std::this_thread::sleep_for(100ms);  // the server is now stalled on the small window
  ASSERT_EQ(::truncate(big.c_str(), 1 << 20), 0);

  std::string all = first + client.read_rest();
  EXPECT_TRUE(client.ended()) << "the cut response was not dropped";
  EXPECT_LT(body_of(all).size(), size_t(full));

  auto other = fetch(server->port(), get("/web/a.txt"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(body_of(*other), "A-FILE");
}

TEST(ChangingFiles, IndexPageThatIsADirectory) {
  TempSite site;
  std::filesystem::create_directories(site.web() / "index.html");
  site.write("a.txt", "A-FILE");
  struct stat st{};
  ASSERT_EQ(::stat((site.web() / "index.html").c_str(), &st), 0);
  auto server = start_site_server(site);

  SmallWindowClient client(server->port(), 1 << 16);
  ASSERT_TRUE(client.send(get("/")));
  std::string all = client.read_rest();
  ASSERT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_EQ(field_of(all, "content-length"), std::to_string(st.st_size));
  EXPECT_EQ(body_of(all), "");
  if (st.st_size > 0) {
    // The head announced the directory's size; the first read fails and the connection drops.
    EXPECT_TRUE(client.ended());
  } else {
    // A complete empty answer: the connection stays usable.
    EXPECT_FALSE(client.ended());
  }
  auto other = fetch(server->port(), get("/web/a.txt"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(body_of(*other), "A-FILE");
}

/// Responses separated by this line on the pipe from the unprivileged child.
constexpr std::string_view separator = "\n--postern-response--\n";

TEST(Permissions, UnreadableFilesAsAnUnprivilegedUser) {
  TempSite site;
  site.write("index.html", "INDEX");
  site.write("favicon.ico", "ICON");
  site.write("secret.txt", "SECRET");
  site.write("locked/inner.txt", "INNER");
  site.write("open.txt", "OPEN");
  for (const char* name : {"index.html", "favicon.ico", "secret.txt"}) ::chmod((site.web() / name).c_str(), 0);
  ::chmod((site.web() / "locked").c_str(), 0);
  ::chmod(site.root().c_str(), 0755);
  const char* targets[] = {"/", "/favicon.ico", "/web/secret.txt", "/web/locked/inner.txt", "/web/open.txt"};

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    int status = 0;
    {
      auto server = start_site_server(site);
      for (const char* target : targets) {
        std::string response = fetch(server->port(), get(target)).value_or("no response");
        response += separator;
        if (::write(pipe_fds[1], response.data(), response.size()) != ssize_t(response.size())) status = 4;
      }
    }
    _exit(status);
  }
  ::close(pipe_fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> responses;
  for (size_t start = 0, end; (end = all.find(separator, start)) != std::string::npos; start = end + separator.size()) {
    responses.push_back(all.substr(start, end - start));
  }
  ASSERT_EQ(responses.size(), std::size(targets));
  EXPECT_EQ(status_of(responses[0]), "403") << responses[0];
  EXPECT_EQ(body_of(responses[0]), "Permission denied (os error 13)");
  EXPECT_EQ(status_of(responses[1]), "403") << responses[1];
  EXPECT_EQ(body_of(responses[1]), "Permission denied (os error 13)");
  EXPECT_EQ(status_of(responses[2]), "404") << responses[2];
  EXPECT_EQ(body_of(responses[2]), "");
  EXPECT_EQ(status_of(responses[3]), "404") << responses[3];
  EXPECT_EQ(body_of(responses[3]), "");
  EXPECT_EQ(status_of(responses[4]), "200") << responses[4];
  EXPECT_EQ(body_of(responses[4]), "OPEN");
}

}  // namespace
}  // namespace postern::testing
