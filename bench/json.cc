/*
 * Turns a list of benchmark figures into a JSON array, one object to a line. Strings and numbers
 * pass through two helpers that return ready JSON text, and the writer prints the punctuation and
 * fixed keys around them. Stream errors are not checked at each print but once, at the end.
 */
#include "bench/json.h"

#include <cmath>
#include <cstdio>

namespace vexo::bench {

static std::string json_string(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
  // would count as below 0x20.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

static std::string json_number(const std::optional<double>& v) {
  // JSON has no NaN or infinity, so these become null like an absent value.
  if (!v || !std::isfinite(*v)) return "null";
  char buf[64];
  // 17 significant digits let a double be read back exactly; 0.1 comes out as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return buf;
}

// Written beside the target and renamed onto it, so that a failed write
// leaves the last run's figures as they were.
bool write_json(const std::string& path, const std::vector<Figure>& figs) {
  const std::string partial = path + ".partial";
  std::FILE* f = std::fopen(partial.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "[\n");
  for (size_t i = 0; i < figs.size(); ++i) {
    const Figure& g = figs[i];
    std::fprintf(f, "  {\"id\": %s, \"name\": %s, \"value\": %s, \"unit\": %s", json_string(g.id).c_str(),
                 json_string(g.name).c_str(), json_number(g.value).c_str(), json_string(g.unit).c_str());
    if (g.op == GoalOp::kNone) {
      std::fprintf(f, ", \"goal\": null");
    } else {
      std::fprintf(f, ", \"goal\": %s, \"goal_op\": %s, \"goal_of\": %s", json_number(g.goal).c_str(),
                   g.op == GoalOp::kAtMost ? "\"<=\"" : "\">=\"", g.goal_on_ratio ? "\"ratio\"" : "\"value\"");
    }
    // Quick mode's small counts judge no goal: met is null there.
    std::fprintf(f, ", \"met\": %s", quick() && g.op != GoalOp::kNone ? "null" : met(g) ? "true" : "false");
    if (quick()) std::fprintf(f, ", \"quick\": true");
    if (!g.anchor_what.empty()) {
      std::fprintf(f, ", \"anchor\": %s, \"anchor_of\": %s, \"ratio\": %s", json_number(g.anchor).c_str(),
                   json_string(g.anchor_what).c_str(), json_number(g.ratio).c_str());
    }
    if (g.detail) std::fprintf(f, ", \"detail\": true");
    // These keys join the same object as the fixed ones, so a key such as "value" would appear
    // twice.
    for (const auto& [key, v] : g.numbers)
      std::fprintf(f, ", %s: %s", json_string(key).c_str(), json_number(v).c_str());
    for (const auto& [key, v] : g.texts) std::fprintf(f, ", %s: %s", json_string(key).c_str(), json_string(v).c_str());
    std::fprintf(f, ", \"note\": %s}%s\n", json_string(g.note).c_str(), i + 1 < figs.size() ? "," : "");
  }
  std::fprintf(f, "]\n");
  const bool written = std::ferror(f) == 0;
  // fclose comes first so that it runs on every path, and its flush can still fail; the rename
  // happens only if all went well.
  if (std::fclose(f) != 0 || !written || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace vexo::bench
