// Message types of the binmsg protocol (the u16 in the frame header).
#pragma once

#include <cstdint>

namespace vantrel {

enum BinmsgMessageType : std::uint16_t {
  HelloAck = 1,
  ListNodes = 2,
  ListNodesReply = 3,
  Get = 4,
  GetAsPollData = 5,
  GetReply = 6,
  SetInteger = 7,
  SetDouble = 8,
  SetBytes = 9,
  SetReply = 10,
  Subscribe = 11,
  SubscribeReply = 12,
  Unsubscribe = 13,
  UnsubscribeReply = 14,
  NodeValue = 15,
  Error = 16,
  UpdateDevices = 17,
  UpdateDevicesReply = 18,
  SyncSetInteger = 19,
  SyncSetDouble = 20,
  SyncSetBytes = 21,
  ConnectDevice = 22,
  ConnectDeviceReply = 23,
  DisconnectDevice = 24,
  DisconnectDeviceReply = 25,
  Sync = 26,
  SyncReply = 27,
  AsyncSubscribe = 28,
  AsyncUnsubscribe = 29,
  AsyncGetAsPollData = 30,
  SetVector = 31,
  SetVectorReply = 32,
  ListNodesJson = 35,
  ListNodesJsonReply = 36,
  GetNodes = 37,
  GetNodesReply = 38,
  GetNodesEnd = 39,
  GetNodesCancel = 40,
  SetComplex = 48,
  SyncSetComplex = 49,
  Transaction = 50,
  TransactionReply = 51,
  BeginTransaction = 52,
  EndTransaction = 53,
};

}  // namespace vantrel
