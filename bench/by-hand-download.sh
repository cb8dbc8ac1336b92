#!/bin/sh
# A run that downloads the agent into an empty cache, done by hand with the
# curl command-line tool.
set -e
inst=$1 url=$2 cache=$3
w=$(mktemp -d /tmp/kzXXXXXX)
unzip -qq "$inst" -d "$w"
curl -sSI "$url" > "$w/headers"
curl -sS -o "$w/InstallAgent.zip" "$url"
unzip -qq -o "$w/InstallAgent.zip" -d "$cache"
sh "$cache/install" -installbundle "$w/bundle.zip"
rm -rf "$w"
