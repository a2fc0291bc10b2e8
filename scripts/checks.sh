# Sourced by the shell test scripts: named checks that all run, and one verdict at the end.
#   check "what it proves" command args...   runs one check and notes a failure
#   report_checks "Windows tests"            prints the verdict; exits 1 if any check failed

failed=()

check() {
    local name="$1"
    shift
    echo "-- $name"
    if "$@"; then echo "   passed"; else echo "   FAILED"; failed+=("$name"); fi
}

report_checks() {
    if [ "${#failed[@]}" -gt 0 ]; then
        echo "$1 failed: ${failed[*]}"
        exit 1
    fi
    echo "$1: all passed"
}
