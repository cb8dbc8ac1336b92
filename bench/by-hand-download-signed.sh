#!/bin/sh
# A keyed run that downloads the agent into an empty cache, done by hand
# with the curl command-line tool and minisign: the zip, then its signature
# beside it, checked before the zip is unpacked.
set -e
inst=$1 url=$2 cache=$3 key=$4
w=$(mktemp -d /tmp/kzXXXXXX)
unzip -qq "$inst" -d "$w"
curl -sSI "$url" > "$w/headers"
curl -sS -o "$w/InstallAgent.zip" "$url"
curl -sSf -o "$w/InstallAgent.zip.minisig" "$url.minisig"
minisign -Vq -p "$key" -m "$w/InstallAgent.zip"
unzip -qq -o "$w/InstallAgent.zip" -d "$cache"
sh "$cache/install" -installbundle "$w/bundle.zip"
rm -rf "$w"
