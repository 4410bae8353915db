// Included by every header of the agent layer. A layer's headers are for
// the layer itself and the layers above it: the agent library and what
// links it define HALVOREN_LAYER_AGENT, the layers below do not, so an
// upward include fails to build.
#pragma once

#ifndef HALVOREN_LAYER_AGENT
#error "a agent header included from a lower layer"
#endif
