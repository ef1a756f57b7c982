#!/usr/bin/env bash
# Fails when an #include crosses the engine's layers the wrong way:
#   check/ may use every folder; revocation/ uses x509/, trust/ and net/;
#   ct/ and trust/ use x509/ and net/; x509/ uses net/; net/ and input/ use
#   no other folder;
#   the public headers (include/velkor/) use only public headers;
#   the window, velkor-cli (its exporter too), the platform layer and the benchmarks use only
#   the public headers.
# Public headers belong to a folder too: the records, the handles, the debug
# log and the text helpers belong to none and may be used everywhere.
# The operating system's services (platform/os, included as "os/...") may be
# used by every folder, and include nothing of the engine or the toolkit.
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$src"

declare -A uses=(
  [check]="check net x509 trust revocation ct input"
  [revocation]="revocation x509 trust net"
  [x509]="x509 net"
  [trust]="trust x509 net"
  [ct]="ct x509 net"
  [input]="input"
  [net]="net"
)
declare -A public_owner=(
  [ssl_checker.h]=check [ct_log_list.h]=check [page_text.h]=check [address_lookup.h]=check [certificate_file.h]=check [progress_text.h]=check
  [host_input.h]=input
  [certificate_parsing.h]=x509 [certificate_facts.h]=x509
)

problems=0
complain() { echo "layering: $1" >&2; problems=$((problems + 1)); }

# includes FILE: the quoted includes of a file, one per line
includes() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }

for folder in "${!uses[@]}"; do
  while IFS= read -r file; do
    while IFS= read -r inc; do
      target=${inc%%/*}
      if [[ $target == os ]]; then
        continue
      elif [[ $target == velkor ]]; then
        owner=${public_owner[${inc#velkor/}]:-}
        [[ -z $owner || " ${uses[$folder]} " == *" $owner "* ]] ||
          complain "$file includes $inc, which belongs to $owner/"
      elif [[ -n ${uses[$target]:-} ]]; then
        [[ " ${uses[$folder]} " == *" $target "* ]] || complain "$file includes $inc ($folder/ may not use $target/)"
      else
        complain "$file includes \"$inc\", which names no engine folder"
      fi
    done < <(includes "$file")
  done < <(find "engine/$folder" -name '*.h' -o -name '*.cpp' | sort)
done

while IFS= read -r file; do
  while IFS= read -r inc; do
    [[ $inc == velkor/* ]] || complain "$file is public but includes \"$inc\""
  done < <(includes "$file")
done < <(find engine/include -name '*.h*' | sort)

while IFS= read -r file; do
  while IFS= read -r inc; do
    [[ $inc == os/* ]] || complain "$file is part of the operating system layer but includes \"$inc\""
  done < <(includes "$file")
  if grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*<wx/' "$file"; then
    complain "$file is used by the engine but includes the GUI toolkit"
  fi
done < <(find platform/os -name '*.h' -o -name '*.cpp' | sort)

inner=$(printf '%s\\|' "${!uses[@]}")
for dir in gui cli exporter platform bench; do
  while IFS= read -r hit; do
    complain "$hit: only the engine's public headers (velkor/...) are for use outside it"
  done < <(grep -rn "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"\\(${inner%\\|}\\)/" "$dir" || true)
done

if ((problems > 0)); then
  echo "layering: $problems include(s) go the wrong way" >&2
  exit 1
fi
