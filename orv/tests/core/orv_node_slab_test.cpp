#include "orv_node_slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

// Sizes no other node type has, so that each test starts its own chunks.
template <std::size_t Bytes>
struct slab_test_node {
  unsigned char bytes[Bytes];
  ORV_NODE_SLAB_ALLOCATED(slab_test_node)
};

constexpr std::size_t slots_per_chunk(std::size_t size) {
  return (hidden::node_slab_chunk_bytes - 64) / size;
}

template <class Node>
std::vector<Node*> make_filled(std::size_t count) {
  std::vector<Node*> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back(new Node);
    std::memset(nodes.back()->bytes, 0xA5, sizeof(Node));
  }
  return nodes;
}

TEST(NodeSlab, SlotsFollowEachOtherAcrossChunksAndAreWipedOnRelease) {
  using node = slab_test_node<200>;
  const std::size_t per_chunk = slots_per_chunk(sizeof(node));
  std::vector<node*> nodes = make_filled<node>(3 * per_chunk + 5);
  for (std::size_t i = 1; i < per_chunk; ++i) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(nodes[i]) - reinterpret_cast<std::uintptr_t>(nodes[i - 1]),
              sizeof(node));
  }
  // The next chunk begins where the first is full.
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(nodes[per_chunk]) & ~(hidden::node_slab_chunk_bytes - 1),
            reinterpret_cast<std::uintptr_t>(nodes[0]) & ~(hidden::node_slab_chunk_bytes - 1));
  testing_support::release_recorder recorder;
  // Every other node first, so that chunks empty out of order.
  for (std::size_t i = 0; i < nodes.size(); i += 2) delete nodes[i];
  for (std::size_t i = 1; i < nodes.size(); i += 2) delete nodes[i];
  ASSERT_EQ(recorder.blocks().size(), nodes.size());
  for (const auto& block : recorder.blocks()) EXPECT_EQ(block.bytes, sizeof(node));
  EXPECT_TRUE(recorder.all_wiped());
}

// A chunk goes back only when its thread has moved on and every slot is
// released, wherever that happens; a leak or an early release shows under
// the sanitizers.
TEST(NodeSlab, NodesOutliveTheirThreadAndAreReleasedOnOthers) {
  using node = slab_test_node<72>;
  const std::size_t count = 2 * slots_per_chunk(sizeof(node)) + 3;
  std::vector<node*> made_elsewhere;
  std::thread([&] { made_elsewhere = make_filled<node>(count); }).join();
  std::vector<node*> made_here = make_filled<node>(count);
  // Slots of chunks that their threads still use and of closed ones.
  std::thread([&] {
    for (node* n : made_here) delete n;
  }).join();
  for (node* n : made_elsewhere) {
    EXPECT_EQ(n->bytes[0], 0xA5);
    delete n;
  }
  // The chunks come back for new nodes.
  std::vector<node*> again = make_filled<node>(count);
  for (node* n : again) delete n;
}

std::uintptr_t chunk_of_node(const void* node) {
  return reinterpret_cast<std::uintptr_t>(node) & ~(hidden::node_slab_chunk_bytes - 1);
}

// Released slots are their thread's next nodes of the size, the last
// released first, up to the cap; the slots beyond it go back to their chunk,
// and new nodes then come from the chunk's unused slots again. Every release
// is wiped and seen by the observer, on either path. A fresh thread: its
// free lists start empty.
TEST(NodeSlab, ReleasedSlotsAreTheThreadsNextNodesUpToTheCap) {
  using node = slab_test_node<32>;
  std::thread([] {
    const std::size_t cap = hidden::node_slab_free_slots;
    std::vector<node*> nodes = make_filled<node>(cap + 5);
    testing_support::release_recorder recorder;
    for (node* n : nodes) delete n;
    EXPECT_EQ(recorder.blocks().size(), nodes.size());
    EXPECT_TRUE(recorder.all_wiped());
    for (std::size_t i = cap; i-- > 0;) {
      node* again = new node;
      ASSERT_EQ(again, nodes[i]) << i;
      std::memset(again->bytes, 0xA5, sizeof(node));
      nodes[i] = again;
    }
    node* beyond = new node;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(beyond), reinterpret_cast<std::uintptr_t>(nodes[cap + 4]) + sizeof(node));
    delete beyond;
    for (std::size_t i = 0; i < cap; ++i) delete nodes[i];
  }).join();
}

// A node made on one thread and released on another joins the releasing
// thread's free list and is its next node; a thread that exits with released
// slots gives them back to their chunks. Once every slot of a chunk is back,
// the chunk is kept for reuse: the next thread to start a chunk gets it (an
// early return would also be reported by the sanitizers, a lost one by the
// leak checker).
TEST(NodeSlab, SlotsReleasedOnOtherThreadsAndThreadsEndingWithFreeSlots) {
  using node = slab_test_node<208>;
  const std::size_t per_chunk = slots_per_chunk(sizeof(node));
  std::vector<node*> nodes;
  std::thread([&] { nodes = make_filled<node>(per_chunk); }).join();  // one whole chunk, closed at exit
  const std::uintptr_t chunk = chunk_of_node(nodes[0]);
  ASSERT_EQ(chunk_of_node(nodes.back()), chunk);
  std::thread([&] {
    for (node* n : nodes) delete n;
    node* again = new node;
    EXPECT_EQ(again, nodes.back());
    delete again;
  }).join();  // exits holding the whole chunk on its free list
  std::uintptr_t next_chunk = 0;
  std::thread([&] {
    node* fresh = new node;
    next_chunk = chunk_of_node(fresh);
    delete fresh;
  }).join();
  EXPECT_EQ(next_chunk, chunk);
}

// Nodes released and made while a thread exits, after its free lists were
// emptied (by a thread-local object destroyed after the slab's own), go
// back to their chunks: a slot kept on a list that no one empties any more
// would keep its chunk, which shows as a leak in sanitizer builds.
struct slab_test_late_release {
  slab_test_node<40>* node = nullptr;
  ~slab_test_late_release() {
    delete node;
    delete new slab_test_node<40>;
  }
};

TEST(NodeSlab, NodesReleasedAfterTheThreadsFreeListsAreGone) {
  std::thread([] {
    static thread_local slab_test_late_release late;  // made before the slab's lists: destroyed after them
    late.node = new slab_test_node<40>;
    delete new slab_test_node<40>;
  }).join();
}

TEST(NodeSlab, NothrowNewAndNullDelete) {
  using node = slab_test_node<24>;
  node* n = new (std::nothrow) node;
  ASSERT_NE(n, nullptr);
  delete n;
  node* none = nullptr;
  delete none;
}

}  // namespace
}  // namespace orv
