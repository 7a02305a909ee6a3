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
