// Snapshots of the whole machine: a machine restored from a snapshot and
// run on an input gives the same console bytes and the same trace
// (instruction counts included) as a fresh machine run on it from the
// start. Each session of the table is run fresh, then on one machine that
// snapshots itself at the first prompt, runs other input that changes
// pages, mappings, descriptors, the det pipeline, the CPU roles and the
// call counts, and is restored before the session; then restored twice in
// a row; and from a snapshot taken later in the session.
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace vexo::test {
namespace {

struct Session {
  const char* name;
  std::string lines;
  std::vector<const char*> injections;
};

const Session kSessions[] = {
    // The directory is made in the second half: the host tree is not part
    // of a snapshot, and the later snapshot is taken halfway.
    {"files",
     "ls -la /\ncat /etc/motd\ncd /tmp\nls -l\ncat /dev/urandom\nmkdir s\nls -l\npwd\ncd /etc\ncat link\n",
     {}},
    {"det",
     "detstat\ndetmode baseline\ndetbench baseline 8\ndetburst\ndetstat\ndetreset\ndetmode det\ndetbench det 16\n",
     {}},
    {"probes", "abimem\nabiiso\nabimem\nabiiso\n", {}},
    {"pager", "less /etc/long\n\n \nx\nq\nless /etc/twenty\nQ\n", {}},
    {"injected", "ls /\npwd\nls /etc\npwd\ncat /etc/motd\n", {"getdents64#3=-5", "getcwd#2=0", "read#4=-4"}},
    // The second munmap fails, so the second abimem leaves its mapping:
    // a restore after it has a mapping to drop.
    {"mappings", "abimem\nabimem\nabimem\n", {"munmap#2=-22", "mmap#3=-12"}},
    {"roles", "abiiso\nabiiso\n", {"cpu_partition_set#2=-9"}},
};

// What the machine runs between its snapshot and each restore: something
// of every kind of state.
const std::string kOther =
    "cd /tmp\nmkdir other\ncd other\nabimem\ndetmode baseline\ndetburst\ndetbench baseline 4\nabiiso\n"
    "cat /dev/random\nless /etc/long\n";

std::vector<InputChunk> chunks(const std::string& lines) {
  std::vector<InputChunk> out;
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find('\n', start);
    const size_t stop = end == std::string::npos ? lines.size() : end + 1;
    out.push_back(InputChunk::data(lines.substr(start, stop - start)));
    start = stop;
  }
  return out;
}

const uint64_t kRead = call_by_name("read")->num;

// Pauses before the n-th read of the console (1: the first prompt), the
// one that takes the n-th chunk.
void pause_at_read(Machine& m, int n) {
  auto seen = std::make_shared<int>(0);
  m.pause_before([seen, n](const Call& c) { return c.num == kRead && c.x[0] == 0 && ++*seen == n; });
}

class SnapshotTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { Cpu::set_default_engine(GetParam()); }
  void TearDown() override { Cpu::set_default_engine(Engine::kDynarmic); }

  Options options(const Session& s) {
    Options o = with(default_options(), s.injections);
    o.files.root = tree_.root();
    return o;
  }

  // The fresh run of a session: console bytes and trace.
  test::Run fresh(const Session& s) {
    test::Run r = run_shell(chunks(s.lines), options(s));
    EXPECT_EQ(tree_.restore(), "");
    return r;
  }

  // Runs `input` from where the machine stands and compares what the whole
  // run shows with `want`.
  void expect_same(Machine& m, const std::string& input, const test::Run& want, const std::string& what) {
    m.console().set_script_rest(chunks(input));
    const RunResult r = m.run();
    EXPECT_EQ(r.stop, want.result.stop) << what << ": " << r.message;
    EXPECT_EQ(m.console().output(), want.out) << what;
    ASSERT_EQ(m.trace().size(), want.trace.size()) << what;
    for (size_t i = 0; i < want.trace.size(); ++i) {
      const TraceRecord &a = m.trace()[i], &b = want.trace[i];
      ASSERT_TRUE(a.num == b.num && a.x == b.x && a.ret == b.ret && a.pc == b.pc && a.insns == b.insns &&
                  a.injected == b.injected)
          << what << ": call " << i << " (" << call_info(a.num)->name << " at insns " << a.insns << ", ret " << a.ret
          << ") differs from the fresh run's (" << call_info(b.num)->name << " at insns " << b.insns << ", ret "
          << b.ret << ")";
    }
    EXPECT_EQ(tree_.restore(), "") << what;
  }

  // Runs other input, so that the next restore has something to undo.
  void run_other(Machine& m) {
    m.console().set_script_rest(chunks(kOther));
    const RunResult r = m.run();
    EXPECT_EQ(r.stop, Stop::kInputEnded) << r.message;
    EXPECT_EQ(tree_.restore(), "");
  }

  FuzzTree tree_;
};

TEST_P(SnapshotTest, RestoredFromTheFirstPromptRunsAsAFreshMachine) {
  for (const Session& s : kSessions) {
    SCOPED_TRACE(s.name);
    const test::Run want = fresh(s);
    ASSERT_EQ(want.result.stop, Stop::kInputEnded) << want.result.message;
    ASSERT_EQ(want.out.compare(0, kBanner.size(), kBanner), 0);

    Machine m(options(s));
    ASSERT_EQ(m.load(shell_image()), "");
    pause_at_read(m, 1);
    ASSERT_EQ(m.run().stop, Stop::kPaused);
    ASSERT_EQ(m.console().output(), kBanner);
    const Snapshot first = m.snapshot();

    run_other(m);
    m.restore(first);
    // The other input wrote the stack and the shell's data at least.
    EXPECT_GT(m.restore_stats().pages, 0u);
    EXPECT_EQ(m.console().output(), kBanner);
    EXPECT_EQ(m.insns(), first.retired);
    expect_same(m, s.lines, want, "after the other input");

    m.restore(first);
    m.restore(first);
    EXPECT_EQ(m.restore_stats().pages, 0u) << "a second restore in a row found pages to put back";
    expect_same(m, s.lines, want, "restored twice");
  }
}

TEST_P(SnapshotTest, RestoredFromALaterPointRunsOnAlike) {
  for (const Session& s : kSessions) {
    SCOPED_TRACE(s.name);
    const test::Run want = fresh(s);
    const std::vector<InputChunk> all = chunks(s.lines);
    ASSERT_GE(all.size(), 2u);
    const size_t at = all.size() / 2;
    std::string head, tail;
    for (size_t i = 0; i < all.size(); ++i) (i < at ? head : tail) += all[i].bytes;

    Machine m(options(s));
    ASSERT_EQ(m.load(shell_image()), "");
    m.console().set_script_rest(chunks(head));
    pause_at_read(m, static_cast<int>(at) + 1);
    ASSERT_EQ(m.run().stop, Stop::kPaused);
    const Snapshot later = m.snapshot();
    expect_same(m, tail, want, "run on from the pause");

    m.restore(later);
    expect_same(m, tail, want, "restored once");
    run_other(m);
    m.restore(later);
    expect_same(m, tail, want, "restored after other input");
  }
}

// A snapshot taken against an earlier one shares the bytes of the pages
// that did not change, and holds only the others; restoring either puts
// back exactly its bytes (a capture against it right after holds nothing
// of its own), and the earlier one still runs as a fresh machine.
TEST_P(SnapshotTest, ChainedSnapshotsShareUnchangedPages) {
  const Session& s = kSessions[0];
  const test::Run want = fresh(s);
  Machine m(options(s));
  ASSERT_EQ(m.load(shell_image()), "");
  pause_at_read(m, 1);
  ASSERT_EQ(m.run().stop, Stop::kPaused);
  const Snapshot first = m.snapshot();
  run_other(m);
  const Snapshot later = m.snapshot(&first);
  size_t held = 0, shared = 0;
  for (const GuestMemory::Image::Page& p : later.memory.pages) {
    if (!p.data) continue;
    held += GuestMemory::kPageSize;
    for (const GuestMemory::Image::Page& q : first.memory.pages)
      if (q.page == p.page && q.data == p.data) ++shared;
  }
  EXPECT_GT(later.memory.own_bytes, 0u);
  EXPECT_LT(later.memory.own_bytes, held);
  EXPECT_EQ(held - later.memory.own_bytes, shared * GuestMemory::kPageSize);
  EXPECT_GT(shared, 0u) << "the program's code pages did not change";

  m.restore(first);
  EXPECT_EQ(m.snapshot(&first).memory.own_bytes, 0u);
  m.restore(later);
  EXPECT_GT(m.restore_stats().pages, 0u);
  EXPECT_EQ(m.snapshot(&later).memory.own_bytes, 0u);
  EXPECT_EQ(m.insns(), later.retired);
  m.restore(first);
  expect_same(m, s.lines, want, "the earlier of a chain");
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapshotTest, ::testing::Values(Engine::kDynarmic, Engine::kUnicorn, Engine::kTiered),
                         [](const auto& info) { return std::string(engine_name(info.param)); });

}  // namespace
}  // namespace vexo::test
