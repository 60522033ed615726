#!/usr/bin/env bash
# Builds the Debian package with CPack (`cpack -G DEB` in the build folder)
# and checks it: lintian reports no error, the Depends line is the one
# dpkg-shlibdeps computed (with libpulse0, the audio server's client
# library), and the package holds the files `cmake --install` puts in place.
# Prints the package's path, size and Depends line; exits non-zero on a
# failure. The folder (default build/release) is the plain build's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target desktop kivo-bridge
rm -f "$build"/kivo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kivo_*_amd64.deb)
echo "package: $deb, $(stat -c %s "$deb") bytes"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

status=0
for lib in libpulse0 libwebkit2gtk-4.1-0 libopus0 libssl3; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] || { echo "Depends lacks $lib"; status=1; }
done
app=io.kivo.voicechat.client
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/kivo ./usr/libexec/kivo/kivo ./usr/libexec/kivo/kivo-bridge \
    ./usr/share/applications/$app.desktop ./usr/share/metainfo/$app.metainfo.xml \
    ./usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/$app.png \
    ./usr/share/doc/kivo/copyright ./usr/share/doc/kivo/changelog.gz; do
  grep -q " $path\( -> .*\)\?$" <<<"$contents" || { echo "the package lacks $path"; status=1; }
done
lintian --fail-on error "$deb" || { echo "lintian reports an error"; status=1; }
exit $status
