#!/bin/sh
# A run that finds the cached agent current, done by hand.
set -e
inst=$1 url=$2 cache=$3
w=$(mktemp -d /tmp/kzXXXXXX)
unzip -qq "$inst" -d "$w"
curl -sSI "$url" > "$w/headers"
sh "$cache/install" -installbundle "$w/bundle.zip"
rm -rf "$w"
