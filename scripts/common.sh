# Shared by the run-* scripts: ccache settings so that a fresh clone in
# another folder reuses the cache, and the job count.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=true
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vqLV64-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_COMPILERCHECK=content
jobs="${VQ_JOBS:-$(nproc)}"

now() { date +%s; }
