// The built binary as a process: exit statuses, the error report, signals, standard
// descriptors and thread names. Every test uses the fixed port 7878.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/parallelism.h"
#include "server/sizing.h"
#include "tests/support/full_datagram_queue.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace postern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t port = 7878;
constexpr size_t big_file_size = 8 << 20;
const char* const user = "operator";
const char* const password = "s3cret";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

/// A temporary working directory with ./web/index.html and a large ./web/big.bin.
class WorkDir {
 public:
  WorkDir() : dir_("postern-process") {
    dir_.write("web/index.html", "<!doctype html><title>postern</title>\n");
    const std::string block(1 << 16, 'x');
    for (size_t written = 0; written < big_file_size; written += block.size()) dir_.write("web/big.bin", block, true);
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

struct SpawnOptions {
  std::map<std::string, std::string> env = {{"BASIC_AUTH_USER", user}, {"BASIC_AUTH_PASSWORD", password}};
  std::vector<std::string> args;
  bool close_standard_descriptors = false;
  bool one_cpu = false;  // the first CPU of the allowed set only: one worker
  // The nice value and policy the server starts with, as `nice -n` and `chrt` would set them.
  std::optional<int> nice;
  std::optional<int> policy;
  // RLIMIT_NPROC for the server. Root is exempt from it, so a root test runner starts the
  // server as a user of its own that owns no other process, whose threads the limit counts.
  std::optional<rlim_t> thread_limit;
};

/// The server binary as a child process; standard output and error go to files.
class Process {
 public:
  Process(const WorkDir& dir, SpawnOptions options = {}) : dir_(dir.path()) {
    std::string binary = POSTERN_BINARY;
    const bool own_user = options.thread_limit && ::geteuid() == 0;
    if (own_user) binary = reachable_by_anyone(binary);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    env_text.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{binary.data()};
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = (dir_ / "stdout.txt").string();
    std::string err = (dir_ / "stderr.txt").string();
    std::string cwd = dir_.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      if (options.close_standard_descriptors) {
        ::close(0);
        ::close(1);
        ::close(2);
      } else {
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (int fd : {in, o, e}) {
          if (fd > 2) ::close(fd);
        }
      }
      if (options.one_cpu) {
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(126);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (!CPU_ISSET(cpu, &allowed)) continue;
          CPU_ZERO(&allowed);
          CPU_SET(cpu, &allowed);
          break;
        }
        if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(126);
      }
      if (options.policy) {
        const sched_param param{};
        if (::sched_setscheduler(0, *options.policy, &param) != 0) ::_exit(126);
      }
      if (options.nice && ::setpriority(PRIO_PROCESS, 0, *options.nice) != 0) ::_exit(126);
      if (options.thread_limit) {
        const rlimit limit{*options.thread_limit, *options.thread_limit};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
        if (own_user) {
          const uid_t spare = 65000 + static_cast<uid_t>(::getpid() % 500);
          if (::setgroups(0, nullptr) != 0 || ::setgid(spare) != 0 || ::setuid(spare) != 0) ::_exit(126);
        }
      }
      // Signals the test runner may block or ignore must reach the server as usual.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~Process() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  /// The raw wait status once the process has ended within the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    return status_;
  }

  /// Waits until the listener accepts connections (or the process has ended).
  bool wait_listening(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (wait_exit(0ms)) return false;
      testing::RawClient probe(port);
      if (probe.connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  /// Waits until SIGINT, SIGTERM and SIGQUIT are caught (SigCgt in /proc/<pid>/status):
  /// before that, the process may end by their default action, as it is allowed to.
  bool wait_signal_handlers(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (wait_exit(0ms)) return false;
      if (catches_stop_signals()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  /// Whether SIGINT, SIGTERM and SIGQUIT are caught now.
  bool catches_stop_signals() const {
    const unsigned long wanted = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1)) | (1ul << (SIGQUIT - 1));
    const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status.find("\nSigCgt:");
    return at != std::string::npos && (std::stoul(status.substr(at + 8), nullptr, 16) & wanted) == wanted;
  }

  /// Waits until the process holds no socket but its listener: every connection is gone.
  bool wait_only_listener(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int sockets = 0;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).string().starts_with("socket:")) ++sockets;
      }
      if (!ec && sockets == 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  /// Waits until connecting is refused: the accept thread has closed the listener.
  bool wait_refusing(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      testing::RawClient probe(port);
      if (!probe.connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::set<std::string> thread_names() const {
    std::set<std::string> names;
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks) return names;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(dir + "/" + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    ::closedir(tasks);
    return names;
  }

  /// What the scheduler holds for each thread, and where it may run.
  struct ThreadPlacement {
    std::string name;
    int nice = 0;
    int policy = -1;
    std::set<int> cpus;
  };
  std::vector<ThreadPlacement> thread_placements() const {
    std::vector<ThreadPlacement> threads;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const pid_t tid = std::stoi(entry.path().filename().string());
      ThreadPlacement t;
      std::ifstream comm(entry.path() / "comm");
      if (!std::getline(comm, t.name)) continue;
      // The fields after the name, which is in parentheses: nice is the 19th field of the line.
      const std::string stat = read_file(entry.path() / "stat");
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i < 19 && rest >> field; ++i) {
      }
      rest >> t.nice;
      t.policy = ::sched_getscheduler(tid);
      cpu_set_t set;
      CPU_ZERO(&set);
      if (t.policy < 0 || ::sched_getaffinity(tid, sizeof set, &set) != 0) continue;  // it has just ended
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) t.cpus.insert(cpu);
      }
      threads.push_back(std::move(t));
    }
    return threads;
  }

  std::string out() const { return read_file(dir_ / "stdout.txt"); }
  std::string err() const { return read_file(dir_ / "stderr.txt"); }

 private:
  /// A copy of `binary` in a fresh folder that every user may enter, and the work dir made
  /// readable: the server's own user may not reach the checkout (a clone below root's 0700 home).
  std::string reachable_by_anyone(const std::string& binary) {
    bin_dir_.emplace("postern-bin");
    const fs::path copy = bin_dir_->path() / "postern";
    fs::copy_file(binary, copy);
    if (::chmod(bin_dir_->path().c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0 ||
        ::chmod(dir_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot open the binary's copy or the work dir to other users";
    }
    return copy.string();
  }

  fs::path dir_;
  std::optional<testing::TempDir> bin_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string request(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + testing::basic_credentials(user, password) + "\r\n\r\n";
}

/// Holds port 7878 the way another server would.
class PortSquatter {
 public:
  PortSquatter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
  }
  ~PortSquatter() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

/// Downloads /web/big.bin with a small receive buffer, reading slowly, on its own thread.
class SlowDownload {
 public:
  /// Gives up after `give_up` without a byte, when that is not zero.
  explicit SlowDownload(std::chrono::milliseconds pause, std::chrono::seconds give_up = 0s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 32 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval patience{.tv_sec = give_up.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string get = request("/web/big.bin");
    if (::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) return;
    thread_ = std::thread([this, pause] {
      std::string head;
      char buffer[16 << 10];
      size_t body = 0;
      bool in_body = false;
      for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (!in_body) {
          head.append(buffer, static_cast<size_t>(n));
          size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          in_body = true;
          body = head.size() - end - 4;
        } else {
          body += static_cast<size_t>(n);
        }
        received_ = body;
        if (body >= big_file_size) break;
        std::this_thread::sleep_for(pause);
      }
      ended_at_ = Clock::now();
      // Close at once: an idle keep-alive connection would hold a graceful stop.
      ::close(fd_);
      fd_ = -1;
      done_ = true;
    });
  }
  ~SlowDownload() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return thread_.joinable(); }
  size_t received() const { return received_; }
  bool done() const { return done_; }
  /// Waits for the transfer to end; true when every byte arrived.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return received_ == big_file_size;
  }
  Clock::time_point ended_at() const { return ended_at_; }

  bool wait_received(size_t bytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (received_ < bytes && !done_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return received_ >= bytes;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<size_t> received_{0};
  std::atomic<bool> done_{false};
  Clock::time_point ended_at_;
};

bool port_free() {
  PortSquatter probe;
  return probe.ok();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another server may hold the port for a moment (a previous run, a manual start).
    auto deadline = Clock::now() + 60s;
    while (!port_free() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(port_free()) << "port 7878 is held by another process";
  }
  WorkDir dir_;
};

TEST_F(ProcessTest, PortAlreadyTakenReportsOneErrorLineAndExits1) {
  PortSquatter squatter;
  ASSERT_TRUE(squatter.ok());
  Process server(dir_);
  auto status = server.wait_exit(5s);
  EXPECT_TRUE(exited_with(status, 1));
  std::string err = server.err();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  EXPECT_NE(err.find("98"), std::string::npos) << err;
  EXPECT_NE(err.find("EADDRINUSE"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(server.out(), "");
}

TEST_F(ProcessTest, BadCredentialSettingsStopTheStartBeforeBinding) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* names;
  };
  const Case cases[] = {
      {"user missing", {{"BASIC_AUTH_PASSWORD", password}}, "BASIC_AUTH_USER"},
      {"password missing", {{"BASIC_AUTH_USER", user}}, "BASIC_AUTH_PASSWORD"},
      {"colon in the user name", {{"BASIC_AUTH_USER", "a:b"}, {"BASIC_AUTH_PASSWORD", password}}, "BASIC_AUTH_USER"},
  };
  // With the port taken, only a check made before binding can name the setting.
  PortSquatter squatter;
  ASSERT_TRUE(squatter.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process server(dir_, SpawnOptions{.env = c.env});
    EXPECT_TRUE(exited_with(server.wait_exit(5s), 1));
    std::string err = server.err();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find(c.names), std::string::npos) << err;
    EXPECT_EQ(err.find("Address already in use"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(ProcessTest, SigtermWithoutConnectionsExitsCleanlySoon) {
  Process server(dir_, SpawnOptions{.args = {"--ignored", "argument"}});
  ASSERT_TRUE(server.wait_listening());
  ASSERT_TRUE(server.wait_signal_handlers());
  // The probe connection of wait_listening must be gone before the stop.
  ASSERT_TRUE(server.wait_only_listener());
  auto sent = Clock::now();
  server.signal(SIGTERM);
  auto status = server.wait_exit(10s);
  auto took = Clock::now() - sent;
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_GE(took, 250ms);  // the pause before the runtimes stop
  // Far below the 30 s a counted connection could hold it; the exact moment is tested in-process.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(server.err(), "");
}

TEST_F(ProcessTest, ThreadsAreNamedAndAFileRequestStartsABlockingWorker) {
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  unsigned workers = server::pool_shape(machine::available_parallelism(machine::ParallelismProbe::system())).workers;
  std::set<std::string> expected{"postern", "acceptor"};
  for (unsigned i = 0; i < workers; ++i) expected.insert("worker-" + std::to_string(i));
  // The port accepts into its backlog as soon as it is bound, before the threads start.
  for (auto deadline = Clock::now() + 5s; server.thread_names() != expected && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.thread_names(), expected);

  testing::RawClient client(port);
  ASSERT_TRUE(client.send(request("/")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->starts_with("HTTP/1.1 200 ")) << *response;
  EXPECT_TRUE(server.thread_names().contains("blocking-worker"));

  ASSERT_TRUE(server.wait_signal_handlers());
  server.signal(SIGINT);
  EXPECT_TRUE(exited_with(server.wait_exit(5s), 0));
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(server.err(), "");
}

TEST_F(ProcessTest, BlockingThreadsRefusedByTheSystemCutNoDownload) {
  // One worker (main, acceptor, worker-0) and room for one blocking thread: the many
  // concurrent downloads make the pool ask for more, and the system refuses each (EAGAIN).
  // The worker must carry on with the thread it has, every download complete and the stop
  // be clean.
  // Without root the limit would count every process of the runner's user as well.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as a user of its own";
  SpawnOptions options;
  options.one_cpu = true;
  options.thread_limit = 4;
  Process server(dir_, options);
  ASSERT_TRUE(server.wait_listening()) << "exit status " << server.wait_exit(0ms).value_or(-1);
  ASSERT_TRUE(server.wait_signal_handlers());
  constexpr int downloads = 24;
  std::vector<std::unique_ptr<SlowDownload>> running;
  for (int i = 0; i < downloads; ++i) running.push_back(std::make_unique<SlowDownload>(0ms));
  int complete = 0;
  for (auto& download : running) {
    EXPECT_TRUE(download->started());
    if (download->finish()) ++complete;
  }
  EXPECT_EQ(complete, downloads) << "downloads were cut";
  std::set<std::string> names = server.thread_names();
  EXPECT_TRUE(names.contains("worker-0") && !names.contains("worker-1")) << "the worker was replaced";
  server.signal(SIGTERM);
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
  EXPECT_EQ(server.err(), "");
}

TEST_F(ProcessTest, AWorkerThatCanStartNoBlockingThreadEndsItsDownloadsAndStopsAtOnce) {
  // Room for main, acceptor and worker-0 only: no blocking thread can ever start. A download
  // must not wait for one for ever: its connection ends within the pool's stranded limit, and a
  // graceful stop after it is not held.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as a user of its own";
  SpawnOptions options;
  options.one_cpu = true;
  options.thread_limit = 3;
  Process server(dir_, options);
  ASSERT_TRUE(server.wait_listening()) << "exit status " << server.wait_exit(0ms).value_or(-1);
  ASSERT_TRUE(server.wait_signal_handlers());
  const auto asked = Clock::now();
  SlowDownload download(0ms, 25s);
  ASSERT_TRUE(download.started());
  EXPECT_FALSE(download.finish()) << "a file was read with no blocking thread";
  EXPECT_LT(download.ended_at() - asked, 20s) << "the download waited past the write time-out";
  EXPECT_FALSE(server.thread_names().contains("blocking-worker"));
  server.signal(SIGTERM);
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
  EXPECT_EQ(server.err(), "");
}

TEST_F(ProcessTest, SigtermLetsADownloadFinishAndRefusesNewConnections) {
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  SlowDownload download(2ms);
  ASSERT_TRUE(download.started());
  ASSERT_TRUE(download.wait_received(256 << 10, 5s));
  ASSERT_TRUE(server.wait_signal_handlers());
  server.signal(SIGTERM);
  EXPECT_TRUE(server.wait_refusing()) << "connections were still accepted after SIGTERM";
  EXPECT_FALSE(download.done()) << "the download should still be running";

  EXPECT_TRUE(download.finish()) << "download cut short at " << download.received();
  auto status = server.wait_exit(15s);
  auto after_download = Clock::now() - download.ended_at();
  EXPECT_TRUE(exited_with(status, 0));
  // The next once-a-second check finds the connection gone, then 300 ms pass: far below
  // the 30 s limit, with room for a loaded machine.
  EXPECT_LT(after_download, 6s);
  EXPECT_EQ(server.err(), "");
}

TEST_F(ProcessTest, SigintDuringADownloadCutsIt) {
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  SlowDownload download(2ms);
  ASSERT_TRUE(download.wait_received(256 << 10, 5s));
  ASSERT_TRUE(server.wait_signal_handlers());
  auto sent = Clock::now();
  server.signal(SIGINT);
  EXPECT_FALSE(download.finish()) << "the download should have been cut";
  EXPECT_LT(download.ended_at() - sent, 3s);
  EXPECT_TRUE(exited_with(server.wait_exit(5s), 0));
  EXPECT_EQ(server.err(), "");
}

TEST_F(ProcessTest, SecondSignalDuringAGracefulStopChangesNothing) {
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  SlowDownload download(2ms);
  ASSERT_TRUE(download.wait_received(256 << 10, 5s));
  ASSERT_TRUE(server.wait_signal_handlers());
  server.signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  server.signal(SIGINT);
  server.signal(SIGQUIT);
  EXPECT_TRUE(download.finish()) << "a later signal cut the download at " << download.received();
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
}

TEST_F(ProcessTest, CredentialSettingsAreGoneFromTheEnvironmentOnceRead) {
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  const std::string environment = read_file("/proc/" + std::to_string(server.pid()) + "/environ");
  EXPECT_NE(environment.find("PATH=/usr/bin:/bin"), std::string::npos) << "other settings stay";
  EXPECT_EQ(environment.find("BASIC_AUTH"), std::string::npos);
  EXPECT_EQ(environment.find(user), std::string::npos);
  EXPECT_EQ(environment.find(password), std::string::npos);
  // The server kept its copy.
  testing::RawClient client(port);
  ASSERT_TRUE(client.send(request("/")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->starts_with("HTTP/1.1 200 ")) << *response;
}

TEST_F(ProcessTest, StartedWithStandardDescriptorsClosed) {
  Process server(dir_, SpawnOptions{.close_standard_descriptors = true});
  ASSERT_TRUE(server.wait_listening());
  std::string fd_dir = "/proc/" + std::to_string(server.pid()) + "/fd/";
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(fs::read_symlink(fd_dir + std::to_string(fd)), "/dev/null") << "descriptor " << fd;
  }
  {
    testing::RawClient client(port);
    ASSERT_TRUE(client.send(request("/")));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->starts_with("HTTP/1.1 200 ")) << *response;
  }
  ASSERT_TRUE(server.wait_signal_handlers());
  server.signal(SIGTERM);
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
}

TEST_F(ProcessTest, FailedStartWithStandardDescriptorsClosedStillExits1) {
  PortSquatter squatter;
  ASSERT_TRUE(squatter.ok());
  Process server(dir_, SpawnOptions{.close_standard_descriptors = true});
  auto status = server.wait_exit(5s);
  EXPECT_TRUE(exited_with(status, 1)) << (status ? *status : -1);
}

/// The service manager's end of NOTIFY_SOCKET: a bound AF_UNIX datagram socket.
class NotifyListener {
 public:
  explicit NotifyListener(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  /// The next message, or nothing when none comes within the time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string status_of_answer(const std::optional<std::string>& response) {
  return response ? response->substr(0, response->find("\r\n")) : "<no answer>";
}

std::string get_status_line(std::string_view path, std::string_view method = "GET") {
  testing::RawClient client(port);
  if (!client.send(request(path, method))) return "<not sent>";
  return status_of_answer(client.read_response());
}

// READY=1 must mean serving: the workers and the accept thread run and the stop signals are
// caught, so a supervisor that starts clients on it loses none. STATUS says what is served.
TEST_F(ProcessTest, ServiceManagerHearsStatusReadyAndStopping) {
  NotifyListener manager(dir_.path() / "notify");
  ASSERT_TRUE(manager.bound());
  SpawnOptions options;
  options.env["NOTIFY_SOCKET"] = manager.path();
  Process server(dir_, options);

  EXPECT_EQ(manager.next(), "STATUS=listening on 0.0.0.0:7878, serving " + fs::canonical(dir_.path() / "web").string());
  ASSERT_EQ(manager.next(), "READY=1");
  const unsigned workers =
      server::pool_shape(machine::available_parallelism(machine::ParallelismProbe::system())).workers;
  const std::set<std::string> names = server.thread_names();
  EXPECT_TRUE(names.contains("acceptor"));
  for (unsigned i = 0; i < workers; ++i) EXPECT_TRUE(names.contains("worker-" + std::to_string(i))) << i;
  EXPECT_TRUE(server.catches_stop_signals()) << "the stop signals were not yet caught when READY=1 came";
  EXPECT_EQ(get_status_line("/"), "HTTP/1.1 200 OK");
  EXPECT_EQ(manager.next(100ms), std::nullopt) << "nothing more while serving";

  ASSERT_TRUE(server.wait_only_listener());
  server.signal(SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
  EXPECT_EQ(manager.next(0ms), std::nullopt);
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(server.err(), "");
}

// A service manager that never reads loses every message to its full queue, and nothing
// else: the server starts, answers and stops as it does without one, and says nothing of it.
TEST_F(ProcessTest, AManagerThatNeverReadsHoldsUpNeitherTheStartNorTheStop) {
  NotifyListener manager(dir_.path() / "notify");
  ASSERT_TRUE(manager.bound());
  testing::FullDatagramQueue queue(manager.fd());
  ASSERT_TRUE(queue.full());
  SpawnOptions options;
  options.env["NOTIFY_SOCKET"] = manager.path();
  Process server(dir_, options);

  ASSERT_TRUE(server.wait_signal_handlers()) << "the start waited for the manager";
  EXPECT_EQ(get_status_line("/"), "HTTP/1.1 200 OK");
  ASSERT_TRUE(server.wait_only_listener());
  const auto sent = Clock::now();
  server.signal(SIGTERM);
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
  EXPECT_LT(Clock::now() - sent, 5s) << "the stop waited for the manager";
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(server.err(), "");
}

// Started where ./web does not exist, "/web" serves nothing, not the files beside the site;
// the fixed pages find a site deployed later; the start says nothing about it.
TEST_F(ProcessTest, MissingWebServesNothingOfTheWorkingDirectory) {
  fs::remove_all(dir_.path() / "web");
  write_file(dir_.path() / "secret.txt", "not for the web\n");  // beside the missing site
  NotifyListener manager(dir_.path() / "notify");
  ASSERT_TRUE(manager.bound());
  SpawnOptions options;
  options.env["NOTIFY_SOCKET"] = manager.path();
  Process server(dir_, options);
  const std::optional<std::string> status = manager.next();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("STATUS=listening on 0.0.0.0:7878, ./web could not be resolved (No such file"))
      << *status;
  EXPECT_NE(
      status->find("/web answers 405 to methods other than GET and HEAD, 400 to refused names and 404 to the rest"),
      std::string::npos)
      << *status;
  ASSERT_EQ(manager.next(), "READY=1");

  // What the status line promises, method and name checks first.
  struct Case {
    const char* method;
    const char* path;
    const char* status;
  };
  const Case before[] = {
      {"GET", "/web/secret.txt", "HTTP/1.1 404 Not Found"},
      {"GET", "/web/stdout.txt", "HTTP/1.1 404 Not Found"},
      {"GET", "/web", "HTTP/1.1 404 Not Found"},
      {"GET", "/", "HTTP/1.1 404 Not Found"},
      {"POST", "/web/secret.txt", "HTTP/1.1 405 Method Not Allowed"},
      {"GET", "/web/.env", "HTTP/1.1 400 Bad Request"},
      {"GET", "/web/a%2Fsecret.txt", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : before) EXPECT_EQ(get_status_line(c.path, c.method), c.status) << c.method << " " << c.path;

  fs::create_directory(dir_.path() / "web");
  write_file(dir_.path() / "web/index.html", "<!doctype html><title>later</title>\n");
  write_file(dir_.path() / "web/secret.txt", "now deployed\n");
  EXPECT_EQ(get_status_line("/"), "HTTP/1.1 200 OK") << "the fixed page opens ./web/index.html anew";
  EXPECT_EQ(get_status_line("/web/secret.txt"), "HTTP/1.1 404 Not Found") << "the tree stays empty until a restart";

  ASSERT_TRUE(server.wait_signal_handlers());
  server.signal(SIGINT);
  EXPECT_TRUE(exited_with(server.wait_exit(5s), 0));
}

// Connections on every worker end in the same instant, and a pause (a VM pause, a swap stall)
// then wakes every worker at once, their ticks in step from then on: whatever the workers do
// about the burst's memory, they do it together. The address-checked build crashed here when
// each worker trimmed the allocator itself.
TEST_F(ProcessTest, ConnectionsEndingTogetherAndAPauseLeaveACleanStop) {
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  ASSERT_TRUE(server.wait_signal_handlers());
  ASSERT_TRUE(server.wait_only_listener());
  std::vector<int> clients;
  const std::string get = request("/web/big.bin");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size())) << i;
    clients.push_back(fd);
  }
  // Each answer has begun: its connection is counted and a chunk is on its way.
  for (int fd : clients) {
    char head[1024];
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
  }
  // Reset, not FIN: every connection ends in the same instant, mid-answer.
  const linger reset{1, 0};
  for (int fd : clients) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  ASSERT_TRUE(server.wait_only_listener(10s));
  server.signal(SIGSTOP);
  std::this_thread::sleep_for(1s);
  server.signal(SIGCONT);
  // Past the two ticks after which a burst's memory goes back.
  std::this_thread::sleep_for(1500ms);
  server.signal(SIGTERM);
  EXPECT_TRUE(exited_with(server.wait_exit(10s), 0));
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(server.err(), "");
}

std::string names_of(const std::vector<Process::ThreadPlacement>& threads) {
  std::string names;
  for (const auto& t : threads) names += t.name + " ";
  return names;
}

// Whatever nice value and policy the operator starts postern with, every thread keeps them,
// the blocking threads a download starts too.
TEST_F(ProcessTest, EveryThreadKeepsTheNiceValueAndPolicyItStartsWith) {
  struct Case {
    const char* name;
    int nice;
    int policy;
  };
  const Case cases[] = {
      {"nice -n 10", 10, SCHED_OTHER},
      {"chrt --batch 0", 0, SCHED_BATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.nice = c.nice;
    options.policy = c.policy;
    Process server(dir_, options);
    ASSERT_TRUE(server.wait_listening());
    ASSERT_TRUE(server.wait_signal_handlers());
    SlowDownload download(2ms);
    ASSERT_TRUE(download.wait_received(1 << 20, 10s));
    const auto threads = server.thread_placements();
    EXPECT_TRUE(names_of(threads).find("blocking-worker") != std::string::npos) << names_of(threads);
    for (const auto& t : threads) {
      EXPECT_EQ(t.nice, c.nice) << t.name;
      EXPECT_EQ(t.policy, c.policy) << t.name;
    }
    server.signal(SIGINT);
    EXPECT_TRUE(exited_with(server.wait_exit(5s), 0));
    EXPECT_EQ(server.err(), "");
  }
}

// An operator's `taskset -a -p -c X` while downloads run: seconds later every thread, the
// blocking threads started since included, is still within X.
TEST_F(ProcessTest, ARunTimeMaskForEveryThreadHoldsUnderLoad) {
  std::vector<int> allowed;
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);
  }
  if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const int target = allowed.back();
  Process server(dir_);
  ASSERT_TRUE(server.wait_listening());
  ASSERT_TRUE(server.wait_signal_handlers());
  std::vector<std::unique_ptr<SlowDownload>> load;
  for (int i = 0; i < 8; ++i) load.push_back(std::make_unique<SlowDownload>(20ms));
  for (auto& download : load) ASSERT_TRUE(download->wait_received(64 << 10, 10s));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(target, &one);
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task")) {
    ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof one, &one);
  }
  // More downloads, for blocking threads that start after the change.
  for (int i = 0; i < 8; ++i) load.push_back(std::make_unique<SlowDownload>(20ms));
  for (const auto wait : {3s, 3s}) {
    std::this_thread::sleep_for(wait);
    for (const auto& t : server.thread_placements()) {
      EXPECT_EQ(t.cpus, std::set<int>{target}) << t.name << " left the operator's CPU";
    }
  }
  size_t moving = 0;
  for (auto& download : load) moving += download->received() > (64 << 10) && !download->done();
  EXPECT_GT(moving, 0u) << "the load ended before the mask was checked";
  server.signal(SIGINT);
  EXPECT_TRUE(exited_with(server.wait_exit(5s), 0));
  EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace postern
