/*
 * Keeps circular links and a stack of free indices in two arrays of equal size, so that adding,
 * moving and removing elements allocate nothing after construction. length_ is both the element
 * count and the stack position: PushBack takes the index found there, and Remove puts one back.
 * Only the front is stored; the back is the front's prev.
 */
#include "tcp/u64list.h"

#include "core/task.h"

namespace qz::tcp {

List::List(std::uint32_t capacity) {
  if (capacity == 0) throw core::Panic("invalid list capacity");
  capacity_ = capacity;
  node_ = std::make_unique<Node[]>(capacity);
  freelist_ = std::make_unique<Index[]>(capacity);
  for (std::uint32_t i = 0; i < capacity; ++i) {
    freelist_[i] = i;
    node_[i] = Node{0, kNone, kNone};
  }
}

void List::checkIndex(Index i) const {
  if (i >= capacity_) throw core::Panic("index out of range");
}

List::Index List::PushBack(std::uint64_t value) {
  if (length_ >= capacity_) throw core::Panic("index out of range");
  const Index i = freelist_[length_];
  Node& n = node_[i];
  n.val = value;
  ++length_;
  if (firstIdx_ == kNone) {
    // A lone element links to itself, so next is never kNone in a listed node and kNone can mark
    // the free ones.
    n.prev = n.next = i;
    firstIdx_ = i;
  } else {
    const Index f = firstIdx_;
    const Index b = node_[f].prev;
    n.prev = b;
    n.next = f;
    node_[b].next = i;
    node_[f].prev = i;
  }
  return i;
}

List::ForceResult List::ForceBack(std::uint64_t value) {
  if (length_ != capacity_) return {PushBack(value), kNone, 0};
  const Index f = firstIdx_;
  // Removal must come first, as PushBack panics on a full list. With capacity 3 and front 0,
  // Remove stores 0 at freelist_[2] and PushBack takes it from there.
  const std::uint64_t v = Remove(f);
  return {PushBack(value), f, v};
}

void List::MoveToBack(Index i) {
  checkIndex(i);
  if (firstIdx_ == kNone || node_[i].next == kNone) throw core::Panic("index out of range");
  const Index f = firstIdx_;
  const Index b = node_[f].prev;
  if (i == b) return;
  if (i == f) {
    // The circle only rotates: the old front becomes the back.
    firstIdx_ = node_[f].next;
    return;
  }
  // Here i is neither front nor back, so at least three nodes are linked, and f and b stay in
  // place while i moves between them.
  Node& n = node_[i];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  n.next = f;
  node_[f].prev = i;
  n.prev = b;
  node_[b].next = i;
}

std::uint64_t List::Remove(Index i) {
  if (length_ == 0 || i >= capacity_ || node_[i].next == kNone) throw core::Panic("Remove and item not present");
  --length_;
  freelist_[length_] = i;
  Node& n = node_[i];
  if (length_ > 0) {
    if (i == firstIdx_) firstIdx_ = n.next;
    node_[n.next].prev = n.prev;
    node_[n.prev].next = n.next;
  } else {
    firstIdx_ = kNone;
  }
  n.next = kNone;
  return n.val;
}

List::Index List::Back() const { return firstIdx_ == kNone ? kNone : node_[firstIdx_].prev; }

std::uint64_t List::Get(Index i) const {
  if (i >= capacity_ || node_[i].next == kNone) throw core::Panic("Get with invalid idx");
  return node_[i].val;
}

std::string List::String() const {
  std::string out;
  if (firstIdx_ == kNone) return out;
  Index i = node_[firstIdx_].prev;
  for (;;) {
    out += std::to_string(Get(i));
    if (i == firstIdx_) break;
    out += ' ';
    i = node_[i].prev;
  }
  return out;
}

}  // namespace qz::tcp
