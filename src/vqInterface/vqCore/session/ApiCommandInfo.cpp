/*
 * Lets recorded API commands write themselves to an ApiCommandLogWriter: writeTo hands the stored
 * id and arguments to the writer call that suits the command. List items use writeListItem, and
 * toGenericApiCommandInfo makes a separate plain set command from one, with the same path and
 * value. The template bodies live here, so the explicit instantiations at the end decide which
 * value types other source files can link against.
 */
#include "vqInterface/vqCore/session/ApiCommandInfo.hpp"

#include "vqInterface/vqCore/session/ApiCommandLog.hpp"

namespace vantrel {
namespace {

// Id of the plain set of each list-item value type.
template <class T>
constexpr std::uint32_t plainSetId();
// The primary template has no body, so a value type needs a specialisation here before its list
// item can be converted.
template <>
constexpr std::uint32_t plainSetId<double>() {
  return command_id::kSetDouble;
}
template <>
constexpr std::uint32_t plainSetId<std::complex<double>>() {
  return command_id::kSetComplex;
}
template <>
constexpr std::uint32_t plainSetId<long>() {
  return command_id::kSetInt;
}
template <>
constexpr std::uint32_t plainSetId<VectorParams>() {
  return command_id::kSetVector;
}

}  // namespace

std::string makeVectorDummyVar(const VectorParams& params) {
  static const char* const kNames[] = {"uint8",  "uint16", "uint32",        "uint64",        "float",
                                       "double", "asciiz", "complex_float", "complex_double"};
  // The array order is the numbering of elementType: 4 with count 128 gives "vector_float_128",
  // and 9 or more reads "unknown".
  const char* name = params.elementType < std::size(kNames) ? kNames[params.elementType] : "unknown";
  return std::string("vector_") + name + "_" + std::to_string(params.count);
}

template <class T>
void GenericApiCommandInfo<T>::writeTo(ApiCommandLogWriter& writer) const {
  writer.write(commandId, path, value);
}

template <class T>
void NodeValListItem<T>::writeTo(ApiCommandLogWriter& writer) const {
  writer.writeListItem(commandId, path, value);
}

template <class T>
std::unique_ptr<ApiCommandInfo> NodeValListItem<T>::toGenericApiCommandInfo() const {
  // The item's own commandId is not carried over; T picks the id at compile time, so a double item
  // becomes kSetDouble.
  return std::make_unique<GenericApiCommandInfo<T>>(plainSetId<T>(), path, value);
}

void BasicApiCommandInfo::writeTo(ApiCommandLogWriter& writer) const {
  // std::visit raises std::bad_variant_access for a valueless argument.
  std::visit(
      [&](const auto& argument) {
        using A = std::decay_t<decltype(argument)>;
        // In the generic lambda, if constexpr drops the branches that do not match, so an
        // alternative needs just its own write overload. std::monostate is the case without an
        // argument.
        if constexpr (std::is_same_v<A, std::monostate>) {
          writer.write(commandId);
        } else if constexpr (std::is_same_v<A, std::int64_t>) {
          writer.write(commandId, argument);
        } else if constexpr (std::is_same_v<A, PollArguments>) {
          writer.write(commandId, argument.duration, argument.timeout);
        } else {
          writer.write(commandId, argument);
        }
      },
      argument);
}

void BeginTransactionInfo::writeTo(ApiCommandLogWriter& writer) const { writer.writeBeginTransaction(commandId); }

void ConnectServerInfo::writeTo(ApiCommandLogWriter& writer) const { writer.setConnectInfo(host, port, apiLevel); }

template class GenericApiCommandInfo<std::string>;
template class GenericApiCommandInfo<unsigned int>;
template class GenericApiCommandInfo<long>;
template class GenericApiCommandInfo<double>;
template class GenericApiCommandInfo<std::complex<double>>;
template class GenericApiCommandInfo<VectorParams>;
// A further list item type needs a line here as well as a plainSetId specialisation.
template class NodeValListItem<double>;
template class NodeValListItem<std::complex<double>>;
template class NodeValListItem<long>;
template class NodeValListItem<VectorParams>;

}  // namespace vantrel
