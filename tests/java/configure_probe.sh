#!/bin/sh
# Configures a small project that takes in the Java test folder, once with
# each JDK home given: the real one must configure, a JDK that is not there
# and one without its JNI header must fail with the folder's own message.
# Usage: configure_probe.sh <cmake> <java test folder> <real JDK home>
cmake=$1 folder=$2 jdk=$3
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/project" "$scratch/nojni/bin"
ln -s "$jdk/bin/java" "$scratch/nojni/bin/java"
ln -s "$jdk/bin/javac" "$scratch/nojni/bin/javac"
cat >"$scratch/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(java_probe NONE)
add_subdirectory("$folder" java)
CMAKE
failed=0
# case: JDK home, whether configure must succeed (1) or fail (0)
probe() {
    out=$("$cmake" -S "$scratch/project" -B "$scratch/build-$3" -DKORVEL_JAVA_PROBE=ON \
          -DKORVEL_JAVA_HOME="$1" 2>&1)
    rc=$?
    if [ "$2" = 1 ] && [ $rc -ne 0 ]; then
        echo "configure with $1 failed:"; echo "$out"; failed=1
    elif [ "$2" = 0 ] && { [ $rc -eq 0 ] || ! echo "$out" | grep -q "The Java tests need JDK 17"; }; then
        echo "configure with $1 did not refuse it (exit $rc):"; echo "$out"; failed=1
    fi
}
probe "$jdk" 1 real
probe "$scratch/absent" 0 absent
probe "$scratch/nojni" 0 nojni
exit $failed
