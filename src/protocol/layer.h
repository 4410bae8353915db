// Included by every header of the protocol layer. A layer's headers are for
// the layer itself and the layers above it: the protocol library and what
// links it define HALVOREN_LAYER_PROTOCOL, the layers below do not, so an
// upward include fails to build.
#pragma once

#ifndef HALVOREN_LAYER_PROTOCOL
#error "a protocol header included from a lower layer"
#endif
