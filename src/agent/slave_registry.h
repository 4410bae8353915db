// SlaveRegistry: the connected slaves in the order their connections were
// accepted. A slave is entered on accept (before its handshake) and leaves
// when its task ends; removal keeps the order of the others and takes O(1),
// since each slave remembers its own position.
#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include "agent/layer.h"

namespace halvoren::agent {

class Slave;

class SlaveRegistry {
 public:
  using List = std::list<std::shared_ptr<Slave>>;

  // Appends the slave and returns its position for Remove.
  List::iterator Add(std::shared_ptr<Slave> slave) {
    slaves_.push_back(std::move(slave));
    return std::prev(slaves_.end());
  }
  // Removes the entry at `position` (which Add returned for this slave).
  void Remove(List::iterator position) { slaves_.erase(position); }

  size_t Size() const { return slaves_.size(); }
  bool Empty() const { return slaves_.empty(); }
  List::const_iterator begin() const { return slaves_.begin(); }
  List::const_iterator end() const { return slaves_.end(); }

 private:
  List slaves_;
};

}  // namespace halvoren::agent
