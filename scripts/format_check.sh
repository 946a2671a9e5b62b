#!/usr/bin/env bash
# Checks that clang-format 14, with the project's .clang-format, leaves every C++ source of engine/
# and src/ unchanged; names the files it would change and fails when there is any.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
format=$(command -v clang-format-14 || true)
if [ -z "$format" ]; then
    echo "format_check: clang-format-14 not found" >&2
    exit 1
fi
changed=()
while IFS= read -r file; do
    "$format" --style=file "$file" | cmp -s "$file" - || changed+=("$file")
done < <(git ls-files 'engine/*.cpp' 'engine/*.hpp' 'src/*.cpp' 'src/*.hpp')
if [ ${#changed[@]} -gt 0 ]; then
    echo "clang-format-14 would change these files (run clang-format-14 -i on them):" >&2
    printf '  %s\n' "${changed[@]}" >&2
    exit 1
fi
