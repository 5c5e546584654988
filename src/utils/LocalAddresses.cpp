/*
 * Turns the host's network interfaces into a filtered, sorted list of kind and text pairs.
 * listLocalAddresses takes the raw entries from a LocalAddressSource, drops the families and
 * loopback entries that the options do not admit, and looks up names if asked to. The lookup has
 * to come before the filter on kinds, because the name found can change the kind of its address.
 * The shorter overload and getHostName both go through one shared source backed by the operating
 * system.
 */
#include "utils/LocalAddresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>

namespace vantrel {

namespace {

class SystemLocalAddressSource final : public LocalAddressSource {
 public:
  std::optional<std::vector<InterfaceAddress>> interfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      InterfaceAddress address;
      address.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
      address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      if (entry->ifa_addr != nullptr) {
        const int family = entry->ifa_addr->sa_family;
        std::size_t size = 0;
        if (family == AF_INET) {
          address.family = AddressFamily::ipv4;
          size = sizeof(sockaddr_in);
        } else if (family == AF_INET6) {
          address.family = AddressFamily::ipv6;
          size = sizeof(sockaddr_in6);
        } else {
          address.family = AddressFamily::other;
        }
        // Only the two IP families set a size. Other entries keep numeric and socketAddress empty,
        // and nameOf then returns the empty numeric text for them.
        if (size != 0) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ifa_addr);
          address.socketAddress.assign(bytes, bytes + size);
          char text[NI_MAXHOST] = {};
          if (::getnameinfo(entry->ifa_addr, static_cast<socklen_t>(size), text, sizeof text, nullptr, 0,
                            NI_NUMERICHOST) == 0) {
            address.numeric = text;
          }
        }
      }
      result.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return result;
  }

  std::string nameOf(const InterfaceAddress& address) const override {
    if (address.socketAddress.empty()) return address.numeric;
    sockaddr_storage storage{};
    // The byte vector does not promise the alignment of a socket address, so the bytes are copied
    // into a sockaddr_storage before the cast.
    std::copy_n(address.socketAddress.begin(), std::min(address.socketAddress.size(), sizeof storage),
                reinterpret_cast<std::uint8_t*>(&storage));
    char name[1025] = {};
    // With no flags set, an address without a known name comes back in numeric form. A failed
    // lookup gives an empty text, which listLocalAddresses skips.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(address.socketAddress.size()),
                      name, sizeof name, nullptr, 0, 0) != 0) {
      return {};
    }
    return name;
  }

  std::string hostName() const override {
    // The call is told of one byte less than the array holds, so the last zero stays as terminator
    // even when a name fills the space.
    char name[HOST_NAME_MAX + 2] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      throw std::system_error(errno, std::generic_category(), "gethostname");
    }
    return name;
  }
};

// Whether the whole name has the dotted-number form: four runs of one to three
// digits, each pair of runs separated by one character of any kind (the
// separators are deliberately not required to be dots).
bool matchesDottedNumber(std::string_view name, std::size_t pos = 0, int group = 0) {
  for (std::size_t digits = 1; digits <= 3; ++digits) {
    const std::size_t at = pos + digits - 1;
    if (at >= name.size() || name[at] < '0' || name[at] > '9') return false;
    const std::size_t next = pos + digits;
    if (group == 3) {
      if (next == name.size()) return true;
    } else if (next < name.size() && matchesDottedNumber(name, next + 1, group + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

const LocalAddressSource& systemLocalAddressSource() {
  // Never deleted, so the reference stays usable while other static objects are being destroyed.
  static const auto& source = *new const SystemLocalAddressSource();
  return source;
}

std::vector<LocalAddress> listLocalAddresses(std::uint32_t kinds, std::uint32_t options) {
  return listLocalAddresses(kinds, options, systemLocalAddressSource());
}

std::vector<LocalAddress> listLocalAddresses(std::uint32_t kinds, std::uint32_t options,
                                             const LocalAddressSource& source) {
  std::vector<LocalAddress> result;
  if (auto interfaces = source.interfaces()) {
    for (const auto& address : *interfaces) {
      if (address.family == AddressFamily::none) continue;
      std::uint32_t kind = address.loopback ? LOCAL_ADDRESS_LOOPBACK : LOCAL_ADDRESS_NETWORK;
      if (address.loopback && (options & LOCAL_ADDRESS_WITH_LOOPBACK) == 0) continue;
      if (address.family == AddressFamily::ipv6) {
        if ((options & LOCAL_ADDRESS_WITH_IPV6) == 0) continue;
      } else if (address.family != AddressFamily::ipv4) {
        continue;
      }
      if ((options & LOCAL_ADDRESS_RESOLVE_NAMES) != 0) {
        const std::string name = source.nameOf(address);
        if (!name.empty()) {
          if (!matchesDottedNumber(name) && !name.ends_with(".local")) {
            kind = LOCAL_ADDRESS_NAMED;
          }
          if ((kind & kinds) != 0) result.push_back({kind, name});
        }
      }
      // Uses the kind the lookup may have changed, so a caller that asks only for
      // LOCAL_ADDRESS_NETWORK gets neither text of a named address.
      if (!address.numeric.empty() && (kind & kinds) != 0) result.push_back({kind, address.numeric});
    }
  }
  // Does not depend on the enumeration above, so this entry is added even when no interfaces could
  // be read.
  if ((kinds & LOCAL_ADDRESS_NETWORK) != 0 && (options & LOCAL_ADDRESS_WITH_HOST_NAME) != 0) {
    result.push_back({LOCAL_ADDRESS_NETWORK, source.hostName() + ".local"});
  }
  std::sort(result.begin(), result.end());
  // unique removes only neighbouring duplicates and so relies on the sort. Two addresses that
  // resolve to the same name leave one entry for it.
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::string getHostName() { return systemLocalAddressSource().hostName(); }

}  // namespace vantrel
