#include "orv_timer_heap.h"

#include <utility>

namespace orv::hidden {

void timer_heap::add(i64 due, u32 id) {
  const i32 index = nodes_.size();
  positions_.emplace(id, index);
  try {
    nodes_.push_back(node{due, next_sequence_++, id});
  } catch (...) {
    positions_.erase(id);
    throw;
  }
  sift_up(index);
}

u32 timer_heap::take_earliest() noexcept {
  const u32 id = nodes_[0].id;
  remove_at(0);
  return id;
}

bool timer_heap::remove(u32 id) noexcept {
  const auto found = positions_.find(id);
  if (found == positions_.end()) return false;
  remove_at(found->second);
  return true;
}

void timer_heap::shift(i64 delta) noexcept {
  for (node& n : nodes_) n.due += delta;
}

void timer_heap::remove_at(i32 index) noexcept {
  positions_.erase(nodes_[index].id);
  const i32 last = nodes_.size() - 1;
  if (index != last) {
    place(index, nodes_[last]);
    nodes_.pop_back_n(1);
    sift_down(index);
    sift_up(index);
  } else {
    nodes_.pop_back_n(1);
  }
}

void timer_heap::place(i32 index, const node& moved) noexcept {
  nodes_[index] = moved;
  const auto found = positions_.find(moved.id);
  if (found != positions_.end()) found->second = index;
}

void timer_heap::swap_nodes(i32 a, i32 b) noexcept {
  const node kept = nodes_[a];
  place(a, nodes_[b]);
  place(b, kept);
}

void timer_heap::sift_up(i32 index) noexcept {
  while (index > 0) {
    const i32 parent = (index - 1) / 2;
    if (!earlier(nodes_[index], nodes_[parent])) break;
    swap_nodes(index, parent);
    index = parent;
  }
}

void timer_heap::sift_down(i32 index) noexcept {
  const i32 size = nodes_.size();
  while (true) {
    const i32 left = 2 * index + 1;
    if (left >= size) return;
    i32 child = left;
    if (left + 1 < size && earlier(nodes_[left + 1], nodes_[left])) child = left + 1;
    if (!earlier(nodes_[child], nodes_[index])) return;
    swap_nodes(index, child);
    index = child;
  }
}

}  // namespace orv::hidden
