#include "server/cpu_placement.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace postern::server {

namespace {
// Shares of an interval: a CPU that others hold for more than this is left, for one idle at
// least this much; home is taken back once it is busy less than that.
constexpr double leave_above_foreign = 0.3;
constexpr double move_to_idle_above = 0.5;
constexpr double home_free_below = 0.25;

uint64_t next_number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return 0;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}
}  // namespace

std::vector<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  std::vector<CpuTimes> cpus;
  while (!proc_stat.empty()) {
    const size_t end = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, end);
    proc_stat.remove_prefix(end == std::string_view::npos ? proc_stat.size() : end + 1);
    // "cpuN user nice system idle iowait irq softirq steal ...": the total line has no N.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    size_t cpu = 0;
    auto [after, error] = std::from_chars(line.data(), line.data() + line.size(), cpu);
    if (error != std::errc() || cpu > 4095) continue;
    line.remove_prefix(static_cast<size_t>(after - line.data()));
    uint64_t field[8];
    for (uint64_t& f : field) f = next_number(line);
    if (cpu >= cpus.size()) cpus.resize(cpu + 1);
    cpus[cpu] = CpuTimes{.busy = field[0] + field[1] + field[2] + field[7],
                         .idle = field[3] + field[4],
                         .interrupts = field[5] + field[6]};
  }
  return cpus;
}

int choose_cpu(int home, int current, std::span<const CpuShare> cpus, double own_busy, double process_busy) {
  const CpuShare* here = nullptr;
  const CpuShare* at_home = nullptr;
  const CpuShare* idlest = nullptr;
  double mask_busy = 0;
  for (const CpuShare& c : cpus) {
    if (c.cpu == current) here = &c;
    if (c.cpu == home) at_home = &c;
    if (c.cpu != current && (!idlest || c.idle > idlest->idle)) idlest = &c;
    mask_busy += c.busy;
  }
  if (current == free_on_mask) {
    const bool others_gone = mask_busy - process_busy < home_free_below;
    return others_gone || (at_home && at_home->busy < home_free_below) ? home : current;
  }
  if (!here) return current;
  if (current != home && at_home && at_home->busy < home_free_below) return home;
  // What the CPU did beyond this worker's own threads is other programs' (or a guest's).
  const double foreign = here->busy - own_busy;
  if (foreign <= leave_above_foreign) return current;
  return idlest && idlest->idle > move_to_idle_above ? idlest->cpu : free_on_mask;
}

int CpuPlacement::review(std::string_view proc_stat, std::chrono::nanoseconds own, std::chrono::nanoseconds process,
                         runtime::Instant now) {
  const std::vector<CpuTimes> before = std::exchange(last_, parse_cpu_times(proc_stat));
  const std::vector<CpuTimes>& times = last_;
  const std::chrono::nanoseconds own_used = own - std::exchange(last_own_, own);
  const std::chrono::nanoseconds process_used = process - std::exchange(last_process_, process);
  if (before.empty() || now < settled_at_) return current_;
  std::vector<CpuShare> shares;
  shares.reserve(mask_.size());
  double ticks = 0;
  for (int cpu : mask_) {
    const auto i = static_cast<size_t>(cpu);
    if (i >= times.size() || i >= before.size()) continue;
    // A CPU that went off and on again starts its counts anew: no interval to read there.
    if (times[i].busy < before[i].busy || times[i].idle < before[i].idle ||
        times[i].interrupts < before[i].interrupts) {
      continue;
    }
    const double busy = static_cast<double>(times[i].busy - before[i].busy);
    const double idle = static_cast<double>(times[i].idle - before[i].idle);
    const double all = busy + idle + static_cast<double>(times[i].interrupts - before[i].interrupts);
    if (all <= 0) continue;
    shares.push_back({cpu, busy / all, idle / all});
    ticks = std::max(ticks, all);
  }
  if (ticks <= 0) return current_;
  // The interval as the CPUs' clock ticks measured it.
  const double seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto share = [seconds](std::chrono::nanoseconds used) {
    return std::chrono::duration<double>(used).count() / seconds;
  };
  return choose_cpu(home_, current_, shares, share(own_used), share(process_used));
}

}  // namespace postern::server
