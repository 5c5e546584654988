# The session protocol between the library and a data-server kernel. The
# interface ids, method ordinals and field layouts (data offsets and pointer
# indexes) go on the wire and must stay as they are; ids of the file and of
# the structures do not travel.
@0xc7a5d0e4b9f3a215;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vantrel_capnp");

struct Complex {
  real @0 :Float64;
  imag @1 :Float64;
}

struct VectorData {
  valueType @0 :UInt16;
  vectorElementType @1 :UInt8;
  extraHeaderInfo @2 :UInt32;
  data @3 :Data;
}

struct Value {
  union {
    int64 @0 :Int64;
    float64 @1 :Float64;
    complex @2 :Complex;
    string @3 :Text;
    vectorData @4 :VectorData;
  }
}

struct Metadata {
  timestamp @0 :UInt64;
  path @1 :Text;
}

struct AnnotatedValue {
  metadata @0 :Metadata;
  value @1 :Value;
}

struct Error {
  code @0 :UInt32;
  message @1 :Text;
}

struct Result {
  union {
    value @0 :AnnotatedValue;
    error @1 :Error;
  }
}

struct Subscription {
  path @0 :Text;
  streamingHandle @1 :StreamingHandle;
  clientId @2 :Data;
}

interface Session @0xb9d445582da4a55c {
  listNodes @0 (path :Text, flags :UInt32, clientId :Data) -> (paths :List(Text));
  getValues @1 (paths :List(Text)) -> (results :List(Result));
  setValue @2 (path :Text, value :Value, setOption :UInt16) -> (result :Result);
  subscribe @3 (subscription :Subscription) -> (result :Result);
  disconnectDevice @4 () -> ();
  listNodesJson @5 (path :Text, flags :UInt32, clientId :Data) -> (json :Text);
  unsubscribe @6 (clientId :Data, paths :List(Text)) -> ();
}

interface StreamingHandle @0xf51e28a7f5b41574 {
  sendValues @0 (values :List(AnnotatedValue)) -> stream;
}
