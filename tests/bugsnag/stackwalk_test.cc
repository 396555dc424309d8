// The crash handler's walk along saved frame pointers (the portable build's,
// which macOS uses), fed with interrupted registers made up by the test.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "client/helper/bugsnag/crash_walk.h"

using namespace kivo::bugsnag;

namespace {

ucontext_t registers(uintptr_t pc, uintptr_t sp, uintptr_t fp) {
  ucontext_t uc{};
  uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
  uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
  uc.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(fp);
  return uc;
}

std::vector<uintptr_t> walk(ucontext_t uc) {
  void* pcs[16];
  int first = -1;
  bool exact = false;
  const int n = FramePointerStack(&uc, pcs, 16, &first, &exact);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(exact, n > 0);
  std::vector<uintptr_t> out;
  for (int i = 0; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
  return out;
}

}  // namespace

TEST(StackWalk, FollowsSavedFramePointers) {
  PrepareStackWalk();
  // Three frames on a made-up stack: {caller's fp, return address}.
  uintptr_t stack[64] = {};
  auto at = [&](int i) { return reinterpret_cast<uintptr_t>(&stack[i]); };
  stack[8] = at(20);
  stack[9] = 0x1111;
  stack[20] = at(40);
  stack[21] = 0x2222;
  stack[40] = 0;  // the outermost frame
  stack[41] = 0x3333;
  EXPECT_EQ(walk(registers(0xabc, at(2), at(8))), (std::vector<uintptr_t>{0xabc, 0x1111, 0x2222, 0x3333}));

  // A chain that turns back on itself ends instead of looping.
  stack[20] = at(8);
  EXPECT_EQ(walk(registers(0xabc, at(2), at(8))), (std::vector<uintptr_t>{0xabc, 0x1111, 0x2222}));
}

TEST(StackWalk, StopsWhereNoFrameCanBe) {
  PrepareStackWalk();
  const long page = ::sysconf(_SC_PAGESIZE);
  // A frame pointer that looks right but leads to memory that is gone:
  // the walk must end there, not fault inside the crash handler.
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto base = reinterpret_cast<uintptr_t>(mem);
  ASSERT_EQ(::munmap(reinterpret_cast<void*>(base + page), page), 0);
  auto* words = reinterpret_cast<uintptr_t*>(base + page - 2 * sizeof(uintptr_t));
  words[0] = base + page + 64;  // the next frame, in the unmapped page
  words[1] = 0x1111;
  const uintptr_t fp = reinterpret_cast<uintptr_t>(words);

  struct Case {
    const char* what;
    ucontext_t uc;
    std::vector<uintptr_t> want;
  } cases[] = {
      {"next frame unmapped", registers(0xabc, fp - 64, fp), {0xabc, 0x1111}},
      {"frame pointer unmapped", registers(0xabc, base + page - 8, base + page + 64), {0xabc}},
      {"frame pointer below the stack pointer", registers(0xabc, fp + 64, fp), {0xabc}},
      {"frame pointer far above the stack pointer", registers(0xabc, fp - (64u << 20), fp), {0xabc}},
      {"misaligned frame pointer", registers(0xabc, fp - 64, fp + 1), {0xabc}},
      {"no frame pointer", registers(0xabc, fp, 0), {0xabc}},
      {"no instruction pointer", registers(0, fp - 64, fp), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(c.uc), c.want);
  }
  ::munmap(mem, page);
}
