#pragma once

// Named points where a test build makes the code fail as a real fault would: a readiness
// wait that fails, a task that throws. Only builds with the tests (POSTERN_TEST_SEAMS) have
// them; in the shipped binary every point is an empty inline function.

#include <string>
#include <string_view>

namespace postern::runtime::fault_injection {

#ifdef POSTERN_TEST_SEAMS
/// Makes the next pass through `point` fail, once; any thread.
void arm(std::string point);
/// Whether any point is armed: one atomic load, so unarmed points cost next to nothing.
bool any_armed();
/// True, once, if `point` was armed.
bool fire(std::string_view point);
/// Throws std::runtime_error("injected fault at <point>") if `point` was armed.
void throw_if_armed(std::string_view point);
#else
inline bool any_armed() { return false; }
inline bool fire(std::string_view) { return false; }
inline void throw_if_armed(std::string_view) {}
#endif

}  // namespace postern::runtime::fault_injection
