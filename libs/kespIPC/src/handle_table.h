// Channel handles: ids into a table of channel objects, checked on every
// use so that a stale, closed or wrong handle never reaches an object.
#pragma once

#include "kespIPC.h"

#include "channel_object.h"
#include "thread_annotations.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kesp {

// Handles are (generation << 16) | (slot index + 1); a slot's generation
// changes when it is freed, so an old handle never reaches a new object.
class HandleTable {
public:
    ChannelHandle Add(std::shared_ptr<ChannelObject> object) {
        veska::MutexLock lock(mutex_);
        size_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= 0xFFFF) return 0;
            index = slots_.size();
            slots_.push_back(Slot{});
        }
        slots_[index].object = std::move(object);
        return (uint32_t{slots_[index].generation} << 16) | static_cast<uint32_t>(index + 1);
    }

    std::shared_ptr<ChannelObject> Find(ChannelHandle handle) {
        veska::MutexLock lock(mutex_);
        Slot* slot = SlotOf(handle);
        return slot ? slot->object : nullptr;
    }

    std::shared_ptr<ChannelObject> Remove(ChannelHandle handle) {
        veska::MutexLock lock(mutex_);
        Slot* slot = SlotOf(handle);
        if (!slot) return nullptr;
        std::shared_ptr<ChannelObject> object = std::move(slot->object);
        slot->object.reset();
        slot->generation = static_cast<uint16_t>(slot->generation == 0xFFFF ? 1 : slot->generation + 1);
        free_.push_back((handle & 0xFFFF) - 1);
        return object;
    }

private:
    struct Slot {
        uint16_t generation = 1;
        std::shared_ptr<ChannelObject> object;
    };
    Slot* SlotOf(ChannelHandle handle) REQUIRES(mutex_) {
        uint32_t index = handle & 0xFFFF;
        if (index == 0 || index > slots_.size()) return nullptr;
        Slot& slot = slots_[index - 1];
        if (!slot.object || slot.generation != (handle >> 16)) return nullptr;
        return &slot;
    }

    veska::Mutex mutex_;
    std::vector<Slot> slots_ GUARDED_BY(mutex_);
    std::vector<size_t> free_ GUARDED_BY(mutex_);
};

// The process-wide table.
HandleTable& Table();

template <typename T>
std::shared_ptr<T> FindAs(ChannelHandle handle) {
    if (handle == 0) return nullptr;
    return std::dynamic_pointer_cast<T>(Table().Find(handle));
}

}  // namespace kesp
