#!/bin/sh
# Builds the C client: gdbus-codegen makes the org.cogniflux.Cogniflux1 proxy from the installed interface
# file, and the client compiles against gio-2.0 (libglib2.0-dev). Usage: build.sh [OUTPUT_DIR [XML]]; the
# program is OUTPUT_DIR/xor-client (OUTPUT_DIR defaults to the current directory, XML to the interface file
# of this tree; an installed one is /usr/share/dbus-1/interfaces/org.cogniflux.Cogniflux1.xml).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-.}
xml=${2:-$here/../../dist/org.cogniflux.Cogniflux1.xml}
mkdir -p "$out"
cd "$out"
gdbus-codegen --interface-prefix org.cogniflux. --c-namespace Cfx --generate-c-code cogniflux1 "$xml"
# shellcheck disable=SC2046 # pkg-config's flags are words
${CC:-cc} -std=c11 -Wall -Wextra -O2 -I. -o xor-client "$here/xor_client.c" cogniflux1.c \
  $(pkg-config --cflags --libs gio-2.0)
