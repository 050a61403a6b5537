#!/usr/bin/env bash
# Makes every artifact users install, into the directory <dist>, from the Release build in
# <build> (configured and built already, as `make build-release` leaves it):
#   frondelle_<version>-1_amd64.deb             the Debian package
#   frondelle-<version>-linux-x86_64.tar.gz     the portable program with its manual page and completions
#   npm/frondelle-<version>.tgz                 the npm package: a launcher for the program below
#   npm/frondelle-linux-x64-<version>.tgz       the npm package of the program for Linux on x86-64
#   SHA256SUMS
# Usage: scripts/package.sh <build> <dist>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
mkdir -p "$2"
dist=$(cd "$2" && pwd)

# The program and the documents are already there; the portable program is one more link.
cmake --build "$build" --target frondelle frondelle_generated_docs frondelle_portable
version=$("$build/src/main/frondelle" --version | awk '{print $2}')
docs=$build/packaging/docs
portable=$build/portable/frondelle
stage=$build/stage
rm -rf "$stage" "$dist"/frondelle[_-]* "$dist/npm" "$dist/SHA256SUMS"
mkdir -p "$stage" "$dist/npm"

echo "Debian package"
(cd "$build" && cpack -G DEB -B "$stage/deb" >/dev/null)
mv "$stage"/deb/frondelle_*.deb "$dist/"

echo "Portable program"
name=frondelle-$version-linux-x86_64
mkdir -p "$stage/$name/completions"
install -m 755 "$portable" "$stage/$name/frondelle"
install -m 644 "$docs/frondelle.1" "$stage/$name/frondelle.1"
install -m 644 "$docs/frondelle.bash" "$docs/_frondelle" "$docs/frondelle.fish" "$stage/$name/completions/"
sed "s/@VERSION@/$version/" packaging/portable/README.txt >"$stage/$name/README.txt"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$stage" -czf "$dist/$name.tar.gz" "$name"

echo "npm packages"
# The manifests in the source name version 0.0.0; each package gets the program's version, and
# the launcher asks for exactly the program of its own version.
set_version() {
    node -e '
        const fs = require("fs");
        const [file, version] = process.argv.slice(1);
        const manifest = JSON.parse(fs.readFileSync(file, "utf8"));
        manifest.version = version;
        for (const name of Object.keys(manifest.optionalDependencies || {})) {
            manifest.optionalDependencies[name] = version;
        }
        fs.writeFileSync(file, JSON.stringify(manifest, null, 2) + "\n");
    ' "$1" "$version"
}
cp -r packaging/npm/frondelle "$stage/npm-frondelle"
cp -r packaging/npm/platform "$stage/npm-linux-x64"
mkdir -p "$stage/npm-linux-x64/bin"
install -m 755 "$portable" "$stage/npm-linux-x64/bin/frondelle"
for package in npm-frondelle npm-linux-x64; do
    set_version "$stage/$package/package.json"
    (cd "$stage/$package" && npm pack --silent --ignore-scripts --pack-destination "$dist/npm" >/dev/null)
done

(cd "$dist" && sha256sum ./*.deb ./*.tar.gz npm/*.tgz >SHA256SUMS)
echo "Packages in $dist:"
(cd "$dist" && ls -l ./*.deb ./*.tar.gz npm/*.tgz | awk '{print "  " $5 "\t" $9}')
