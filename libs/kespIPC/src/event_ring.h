// The server's event queues: first in, first out, in one growable ring.
//
// The reading thread pushes and the taking thread pops. A std::deque would
// allocate a block every few events on the reading thread and free it on
// the taking thread, each free contending for the reading thread's malloc
// arena while the server's lock is held. The ring grows by doubling when
// full (the queue's bounds keep it to a few thousand slots) and never
// shrinks, so once it has grown to the working size no push or pop
// allocates. Invariants: the capacity is 0 or a power of two; the count_
// items from head_ on, wrapping, are the queue in order.
#pragma once

#include <cstddef>
#include <vector>

namespace kesp {

template <typename Item>
class Ring {
public:
    bool empty() const noexcept { return count_ == 0; }
    size_t size() const noexcept { return count_; }
    Item& front() noexcept { return slots_[head_]; }
    const Item& front() const noexcept { return slots_[head_]; }

    void push_back(const Item& item) {
        if (count_ == slots_.size()) Grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = item;
        ++count_;
    }
    void pop_front() noexcept {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }

    // Calls visit on each item, oldest first.
    template <typename Visit>
    void ForEach(Visit visit) {
        for (size_t i = 0; i < count_; ++i) visit(slots_[(head_ + i) & (slots_.size() - 1)]);
    }

private:
    void Grow() {
        std::vector<Item> grown(slots_.empty() ? kFirstCapacity : slots_.size() * 2);
        ForEach([&, i = size_t{0}](const Item& item) mutable { grown[i++] = item; });
        slots_.swap(grown);
        head_ = 0;
    }

    static constexpr size_t kFirstCapacity = 64;
    std::vector<Item> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace kesp
