// The det event pipeline: bursts of events stamped in the virtual
// counter's time base, queued, and delivered to the guest by det_read.
#pragma once
#include <cstdint>

namespace CLI { class App; }

namespace vexo {

class Machine;

struct DetOptions {};

class DetPipeline {
 public:
  DetPipeline(Machine& m, const DetOptions& o);
  ~DetPipeline();
};

void add_det_options(CLI::App& app, DetOptions& o);

}  // namespace vexo
