#include "orv_timer_heap.h"

#include <utility>

namespace orv::hidden {

void timer_heap::add(i64 due, u32 id) {
  nodes_.push_back(node{due, next_sequence_++, id});
  sift_up(nodes_.size() - 1);
}

u32 timer_heap::take_earliest() noexcept {
  const u32 id = nodes_[0].id;
  remove_at(0);
  return id;
}

bool timer_heap::remove(u32 id) noexcept {
  for (i32 i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].id != id) continue;
    remove_at(i);
    return true;
  }
  return false;
}

void timer_heap::shift(i64 delta) noexcept {
  for (node& n : nodes_) n.due += delta;
}

void timer_heap::remove_at(i32 index) noexcept {
  const i32 last = nodes_.size() - 1;
  if (index != last) {
    nodes_[index] = nodes_[last];
    nodes_.pop_back_n(1);
    sift_down(index);
    sift_up(index);
  } else {
    nodes_.pop_back_n(1);
  }
}

void timer_heap::sift_up(i32 index) noexcept {
  while (index > 0) {
    const i32 parent = (index - 1) / 2;
    if (!earlier(nodes_[index], nodes_[parent])) break;
    std::swap(nodes_[index], nodes_[parent]);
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
    std::swap(nodes_[index], nodes_[child]);
    index = child;
  }
}

}  // namespace orv::hidden
