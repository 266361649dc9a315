/* The encoder's graph definition: the graph-executor text that the runner hands to
 * "tvm.graph_executor.create". Generated at build time from encoder_network.py. */
#ifndef ZELKOR_ENCODER_NETWORK_ENCODER_GRAPH_H
#define ZELKOR_ENCODER_NETWORK_ENCODER_GRAPH_H

#ifdef __cplusplus
extern "C" {
#endif

/* NUL-terminated JSON text of the 461 nodes. */
extern const char encoder_graph_json[];

#ifdef __cplusplus
}
#endif

#endif
