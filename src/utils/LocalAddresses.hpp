// The addresses and names under which the local host is reachable, used by
// device discovery to choose the interfaces it sends requests on. The host's
// interfaces are read through LocalAddressSource so that tests can inject
// their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// Kind of an entry; single bits so that callers pass a mask of wanted kinds.
enum LocalAddressKind : std::uint32_t {
  LOCAL_ADDRESS_LOOPBACK = 1,  // loopback interface (or a numeric / ".local" name of it)
  LOCAL_ADDRESS_NAMED = 4,     // an address with an ordinary resolved name, and that name
  LOCAL_ADDRESS_NETWORK = 8,   // any other interface, and the host name + ".local"
};

// Bits of the options argument of listLocalAddresses.
enum LocalAddressOptions : std::uint32_t {
  LOCAL_ADDRESS_WITH_IPV6 = 2,
  LOCAL_ADDRESS_RESOLVE_NAMES = 4,
  LOCAL_ADDRESS_WITH_HOST_NAME = 8,
  LOCAL_ADDRESS_WITH_LOOPBACK = 16,
};

struct LocalAddress {
  std::uint32_t kind = 0;
  std::string text;

  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
  friend bool operator<(const LocalAddress& a, const LocalAddress& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.text < b.text;
  }
};

enum class AddressFamily { none, ipv4, ipv6, other };

// One address of one interface as the operating system enumerates it.
struct InterfaceAddress {
  std::string interfaceName;
  bool loopback = false;
  AddressFamily family = AddressFamily::none;  // none: the entry carries no address
  std::string numeric;                         // numeric text of the address
  std::vector<std::uint8_t> socketAddress;     // raw socket address, for name lookup
};

class LocalAddressSource {
 public:
  virtual ~LocalAddressSource() = default;
  // All interface addresses; nothing when the enumeration fails.
  virtual std::optional<std::vector<InterfaceAddress>> interfaces() const = 0;
  // The name of an address; its numeric form when no name is known.
  virtual std::string nameOf(const InterfaceAddress& address) const = 0;
  // The host name; throws std::system_error when the query fails.
  virtual std::string hostName() const = 0;
};

// The operating system's interfaces, names and host name.
const LocalAddressSource& systemLocalAddressSource();

// Entries of the wanted kinds, sorted by kind and text, without duplicates.
std::vector<LocalAddress> listLocalAddresses(std::uint32_t kinds, std::uint32_t options);
std::vector<LocalAddress> listLocalAddresses(std::uint32_t kinds, std::uint32_t options,
                                             const LocalAddressSource& source);

std::string getHostName();

}  // namespace vantrel
