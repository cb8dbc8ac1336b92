#!/bin/sh
# The external work of a run with the agent carried in the payload, done by
# hand: the floor the installer's orchestration is measured against.
set -e
inst=$1
w=$(mktemp -d /tmp/kzXXXXXX)
unzip -qq "$inst" -d "$w"
unzip -qq -o "$w/InstallAgent.zip" -d "$w"
sh "$w/install" -installbundle "$w/bundle.zip"
rm -rf "$w"
