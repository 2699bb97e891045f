// The memory reserve that stands in for the heap when malloc fails: blocks
// that do not overlap and are aligned as malloc's, reuse after release, a
// clean refusal when it is exhausted.
#include "facility/memory_reserve.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace reserve = facility::reserve;

TEST(MemoryReserve, HandsOutAlignedBlocksAndTakesThemBack)
{
    const std::size_t before = reserve::in_use();
    std::vector<void*> blocks;
    for (const std::size_t size : {1U, 16U, 17U, 100U, 4096U, 5000U, 65000U}) {
        void* p = reserve::take(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(reserve::owns(p));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0U) << size;
        std::memset(p, 0xA5, size); // the whole block is ours: ASan would see an overlap
        blocks.push_back(p);
    }
    EXPECT_GT(reserve::in_use(), before);
    for (void* p : blocks)
        reserve::give_back(p);
    EXPECT_EQ(reserve::in_use(), before);

    // Blocks given back are handed out again before the rest is cut up.
    void* again = reserve::take(4096);
    EXPECT_TRUE(again == blocks[4] || again == blocks[5]);
    reserve::give_back(again);

    int on_stack = 0;
    EXPECT_FALSE(reserve::owns(&on_stack));
    EXPECT_EQ(reserve::take(std::size_t{1} << 20), nullptr) << "larger than any block";
}

TEST(MemoryReserve, ExhaustedItRefusesAndRecoversOnRelease)
{
    std::vector<void*> blocks;
    while (void* p = reserve::take(60000))
        blocks.push_back(p);
    EXPECT_GE(blocks.size(), 8U);
    EXPECT_EQ(reserve::take(60000), nullptr);
    const std::size_t large = blocks.size();
    while (void* p = reserve::take(100))
        blocks.push_back(p);
    reserve::give_back(blocks[large - 1]);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(large - 1));
    blocks.pop_back();
    // With everything carved, a small request takes a free large block whole.
    void* small = reserve::take(100);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(reserve::take(60000), nullptr);
    reserve::give_back(small);
    void* p = reserve::take(60000);
    EXPECT_NE(p, nullptr);
    blocks.push_back(p);
    for (void* b : blocks)
        reserve::give_back(b);
}

TEST(MemoryReserve, NoReserveScopesNest)
{
    EXPECT_FALSE(reserve::refused_here());
    {
        const reserve::no_reserve outer;
        EXPECT_TRUE(reserve::refused_here());
        {
            const reserve::no_reserve inner;
            EXPECT_TRUE(reserve::refused_here());
        }
        EXPECT_TRUE(reserve::refused_here());
    }
    EXPECT_FALSE(reserve::refused_here());
}

} // namespace
