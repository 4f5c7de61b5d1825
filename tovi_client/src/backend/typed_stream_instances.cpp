// The typed stream family, instantiated once for every subscribable message type.
#include "tovi_client/backend/typed_stream.hpp"

namespace tovi_client::stream {

#define TOVI_CLIENT_DEFINE_TYPED_STREAM(id, Name, Type) \
  template class TypedStream<Type>;                     \
  template ClientResult<TypedStream<Type>> client_observe_typed<Type>(const backend::DeviceClient&, const std::string&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_CLIENT_DEFINE_TYPED_STREAM)
#undef TOVI_CLIENT_DEFINE_TYPED_STREAM

}  // namespace tovi_client::stream
