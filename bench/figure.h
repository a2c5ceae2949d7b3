// One row of the bench table: a figure, its goal, its outside anchor, and
// how it was taken.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::bench {

enum class GoalOp { kNone, kAtMost, kAtLeast };

struct Figure {
  Figure(std::string id_, std::string name_, std::string title_, std::string unit_)
      : id(std::move(id_)), name(std::move(name_)), title(std::move(title_)), unit(std::move(unit_)) {}

  std::string id;     // the figure's number in bench/README.md
  std::string name;   // key in the JSON file
  std::string title;  // what the table shows
  std::string unit;
  std::optional<double> value;  // nullopt: not measured
  GoalOp op = GoalOp::kNone;
  double goal = 0;
  bool goal_on_ratio = false;    // the goal bounds `ratio`, not `value`
  std::optional<double> anchor;  // the outside anchor, in `unit`
  std::string anchor_what;
  std::optional<double> ratio;
  std::string note;  // how it was measured, a breakdown, or why it is missing
  // A row of a detail table (the scaling group's cells): in the JSON file
  // with its fields, left out of the main table, printed by its group.
  bool detail = false;
  std::vector<std::pair<std::string, std::optional<double>>> numbers;
  std::vector<std::pair<std::string, std::string>> texts;
};

// Quick mode (--quick): every figure once with small counts, to show that
// each can be computed; no goal is judged.
void set_quick(bool on);
bool quick();

// True when the goal holds (a reported figure: when it was measured).
bool met(const Figure& f);
// Measured: a value, and the ratio its goal bounds, if it bounds one.
bool measured(const Figure& f);
// A value as the table and the notes print it.
std::string number(double v);
// The table on standard output (detail rows apart), its notes, and the
// count of missed goals; returns the count of figures not measured.
int print_table(const std::vector<Figure>& figs);

}  // namespace vexo::bench
