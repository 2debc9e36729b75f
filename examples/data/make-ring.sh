#!/usr/bin/env bash
# Writes ring.csv: 240 points of the square [-1, 1] x [-1, 1], labelled 1 inside the circle of radius 0.67
# around the origin and 0 outside, with the labels of three points flipped on purpose (the kind of mistake
# real data sets hold). The points come from a fixed pseudo-random sequence (the "minimal standard"
# generator, seed 2026), so the file is the same on every machine:
#   examples/data/make-ring.sh > examples/data/ring.csv
# The circle cannot be learned without a constant input (the networks have no bias node): train it with
# --bias-input, and with --tolerated-failures for the three wrong labels.
set -euo pipefail
LC_ALL=C awk 'BEGIN {
  state = 2026
  flipped[17] = 1; flipped[101] = 1; flipped[202] = 1
  print "x,y,inside"
  for (i = 0; i < 240; i++) {
    state = (state * 16807) % 2147483647; x = 2 * state / 2147483647 - 1
    state = (state * 16807) % 2147483647; y = 2 * state / 2147483647 - 1
    inside = (x * x + y * y < 0.67 * 0.67) ? 1 : 0
    if (i in flipped) inside = 1 - inside
    printf "%.4f,%.4f,%d\n", x, y, inside
  }
}'
