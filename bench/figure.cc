/*
 * Formats a list of figures as a text table and judges them against their goals. print_table walks
 * the list three times, for the rows, the notes and a closing tally. The tally calls status_text
 * again and compares the returned strings, so its literals must match the wording there exactly.
 * The quick flag is shared by the whole process and has to be set before printing; it stops goals
 * from being judged but still lets missing values show.
 */
#include "bench/figure.h"

#include <cmath>
#include <cstdio>

namespace vexo::bench {

namespace {
bool g_quick = false;
}

void set_quick(bool on) { g_quick = on; }
bool quick() { return g_quick; }

bool measured(const Figure& f) { return f.value && (!f.goal_on_ratio || f.ratio); }

// The bounds are inclusive, so a value equal to its goal passes; a missing bounded number fails.
bool met(const Figure& f) {
  const std::optional<double>& v = f.goal_on_ratio ? f.ratio : f.value;
  if (f.op == GoalOp::kNone) return f.value.has_value();
  if (!v) return false;
  return f.op == GoalOp::kAtMost ? *v <= f.goal : *v >= f.goal;
}

// 16384 prints as "16384", 123.456 as "123.5" and 0.01234 as "0.0123".
std::string number(double v) {
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

static std::string goal_text(const Figure& f) {
  if (f.op == GoalOp::kNone) return "reported";
  std::string s = f.op == GoalOp::kAtMost ? "<= " : ">= ";
  s += number(f.goal);
  s += f.goal_on_ratio ? " x anchor" : " " + f.unit;
  return s;
}

static std::string status_text(const Figure& f) {
  // Tested before quick mode and the goal, so a missing figure is not tallied as a missed goal.
  if (!measured(f)) return "NOT MEASURED";
  if (f.op == GoalOp::kNone) return "reported";
  if (quick()) return "quick: goal not judged";
  return met(f) ? "ok" : "MISSED";
}

int print_table(const std::vector<Figure>& figs) {
  std::printf("\n%-3s %-46s %-16s %-14s %-14s %-7s %s\n", "#", "figure", "goal", "value", "anchor", "ratio", "status");
  std::printf("%s\n", std::string(112, '-').c_str());
  for (const Figure& f : figs) {
    if (f.detail) continue;
    const std::string value = f.value ? number(*f.value) + " " + f.unit : "-";
    const std::string anchor = f.anchor ? number(*f.anchor) + " " + f.unit : "-";
    const std::string ratio = f.ratio ? number(*f.ratio) : "-";
    std::printf("%-3s %-46s %-16s %-14s %-14s %-7s %s\n", f.id.c_str(), f.title.c_str(), goal_text(f).c_str(),
                value.c_str(), anchor.c_str(), ratio.c_str(), status_text(f).c_str());
  }
  std::printf("\nNotes:\n");
  for (const Figure& f : figs)
    if (!f.detail && !f.note.empty()) std::printf("%3s. %s\n", f.id.c_str(), f.note.c_str());
  int missed = 0, unmeasured = 0;
  int rows = 0;
  for (const Figure& f : figs) {
    if (f.detail) continue;
    ++rows;
    const std::string s = status_text(f);
    missed += s == "MISSED";
    unmeasured += s == "NOT MEASURED";
  }
  std::printf("\n%d rows: %d goals MISSED, %d NOT MEASURED%s\n", rows, missed, unmeasured,
              quick() ? " (quick: small counts, goals not judged)" : "");
  return unmeasured;
}

}  // namespace vexo::bench
