# The protocol between the library and an orchestrator, which names the
# data-server kernel that serves a device. The interface id, the method
# ordinals and the field layouts go on the wire and must stay as they are;
# ids of the file and of the structures do not travel.
@0xd83e6a0f5c2b7e41;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vantrel_capnp");

enum DeviceInterface {
  none @0;
  usb @1;
  gbe @2;
  pcie @3;
  unknown @4;
}

enum WireProtocol {
  binmsg @0;
  capnp @1;
}

struct DeviceSelector {
  serial @0 :Text;  # "DEV" followed by the decimal number
}

struct InterfaceSelector {
  type @0 :DeviceInterface;
  flag @1 :Bool;  # always written false by the library
}

struct OrchestratorError {
  message @0 :Text;
}

struct KernelInfo {
  host @0 :Text;
  port @1 :UInt16;
  uid @2 :Data;  # 16 bytes
  wireProtocol @3 :WireProtocol;
  auxValue @4 :UInt16;
}

struct KernelInfoResult {
  union {
    kernel @0 :KernelInfo;
    error @1 :OrchestratorError;
  }
}

interface Orchestrator @0xc4f8eb57ff6a6601 {
  getKernelInfo @0 (device :DeviceSelector, interface :InterfaceSelector) -> (result :KernelInfoResult);
  getSelfKernelInfo @1 () -> (result :KernelInfoResult);
}
