# Variant of the session protocol's Value with a data section of one word
# (no union tag): what an older or foreign kernel may send. Readers of the
# full schema must read it as the int64 alternative.
@0xe1f2a3b4c5d6e7f9;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vantrel_sim_variant");

struct ShortValue {
  int64 @0 :Int64;
}
