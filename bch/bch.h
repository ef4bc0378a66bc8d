// The BCH codec, the map of the subsystem:
//   registry.h     the 82 codes, level policy, protected-blob size arithmetic
//   gf.h           GF(2^m) tables, multiplication, bit-string evaluation
//   encoder.h      generator table, encoder, blob layout, batches, accelerator hooks
//   decoder.h      remainder, syndromes, Berlekamp-Massey, Chien search, blob decode
//   candidates.h   candidate repairs beyond t
//   list_decode.h  trial-flip list decoding under a deadline
// The codec never prints and never exits: every failure is a result.
#pragma once
#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/gf.h"
#include "bch/list_decode.h"
#include "bch/registry.h"
