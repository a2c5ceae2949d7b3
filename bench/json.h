// build/bench.json: the figures as a list of objects, one per table row
// (bench/README.md lists the fields).
#pragma once
#include <string>
#include <vector>

#include "bench/figure.h"

namespace vexo::bench {

// False when the file cannot be written.
bool write_json(const std::string& path, const std::vector<Figure>& figs);

}  // namespace vexo::bench
