#pragma once
// Opaque handles: the host's pointer addresses a cell, made by the library, that holds one
// shared reference to the object. Freeing the handle gives back only that reference; the
// object ends with its last one. The cell never changes, so reading it takes no lock.
//
//   struct ToviThing : tovi_sdk_c::Handle<ToviThing, Thing> {};   // the C type of tovi.h
//   *out = ToviThing::into_raw(std::make_shared<Thing>(...));
//   ToviThing::object(h).poke();
//   ToviThing::free(h);                                           // NULL does nothing

#include <memory>
#include <utility>

namespace tovi_sdk_c {

template <class Cell, class T>
struct Handle {
  using Object = T;
  std::shared_ptr<T> ref;

  static Cell* into_raw(std::shared_ptr<T> object) {
    auto cell = std::make_unique<Cell>();
    cell->ref = std::move(object);
    return cell.release();
  }
  static void free(Cell* cell) noexcept { delete cell; }
  static T& object(Cell* cell) noexcept { return *cell->ref; }
  // A further reference, for work that outlives the call.
  static std::shared_ptr<T> share(Cell* cell) { return cell->ref; }
};

}  // namespace tovi_sdk_c
