#!/usr/bin/env bash
# Makes the signed archives that the installer downloads, for its tests and
# the demo: a client bundle around the stub client (tools/stub-client), or
# an installer bundle for the self-update, zipped with the bundle folder at
# the top, and beside each archive ARCHIVE.sig, the 64-byte Ed25519
# signature that the installer checks against its Info.plist's
# "ArchiveSigningKey". The signed message is the archive's bytes, a zero
# byte and the version identifier GUID the archive is published under (the
# "<GUID>-" of its name on the content-delivery host), so that an archive
# served under another version's name is refused.
#
#   make-client-archive.sh keygen KEY.pem
#       makes an Ed25519 private key (0600) and prints the Base64 of its raw
#       32-byte public key: the "ArchiveSigningKey" value
#   make-client-archive.sh player|vantry --stub PATH --key KEY.pem --guid GUID --out ZIP
#                          [--version V] [--top NAME.app]
#                          [--extra-file NAME=PATH]... [--extra-entry NAME=TEXT]...
#                          [--extra-link NAME=TARGET]...
#       player: ZorvatPlayer.app (com.zorvat.ZorvatPlayer, executable
#       ZorvatPlayer = the stub); vantry: ZorvatVantry.app
#       (com.Zorvat.ZorvatVantry, executable ZorvatVantry = the stub) with
#       the checker bundle ZorvatVantry.app/Contents/MacOS/ZorvatVantry.app
#       (com.Zorvat.ZorvatVantry.Checker, executable ZorvatVantryChecker =
#       the stub). Both have Contents/Resources/AppIcon.png, which their
#       Info.plist names as CFBundleIconFile. CFBundleVersion is V (default
#       1.0.0.1); --top renames the top folder. --extra-file adds a file
#       entry NAME (a relative path without "..") holding the file PATH,
#       stored or deflated as zip chooses, for contents too large for an
#       argument; --extra-entry adds a file entry of exactly that name (one
#       the installer must refuse, such as "../x", is fine) and --extra-link
#       a symbolic link entry. All come after the bundle's entries, the
#       extra files first.
#   make-client-archive.sh installer --bundle DIR --name NAME.app --key KEY.pem --guid GUID
#                          --out ZIP
#       zips the bundle folder DIR under the top name NAME.app (links kept
#       as links)
#   make-client-archive.sh sign --key KEY.pem --guid GUID FILE
#       writes FILE.sig, FILE's signature as an archive of version GUID
#
# An existing ZIP is replaced, never updated. Needs openssl, zip and python3.
set -euo pipefail

usage() {
  sed -n '/^#   make-client-archive.sh/,/^# An existing/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

fail() {
  echo "make-client-archive.sh: $*" >&2
  exit 1
}

# The folder the bundle is laid out in, removed when the script ends.
work_folder=""
remove_work_folder() {
  if [[ -n $work_folder ]]; then rm -rf -- "$work_folder"; fi
}
trap remove_work_folder EXIT
make_work_folder() {
  mktemp -d "${TMPDIR:-/tmp}/client-archive.XXXXXX" || fail "cannot make a temporary folder"
}

# The absolute path of $1, whose folder must exist.
absolute() {
  local folder
  folder=$(cd "$(dirname -- "$1")" 2>/dev/null && pwd) || fail "no folder for $1"
  echo "$folder/$(basename -- "$1")"
}

# Fails unless $1 is a version identifier as the installer takes one: 1 to
# 128 letters, digits, ".", "_" and "-", not dots alone.
guid_arg() {
  local guid=$1
  [[ $guid =~ ^[A-Za-z0-9._-]{1,128}$ && ! $guid =~ ^\.+$ ]] ||
    fail "--guid: '$guid' is no version identifier"
}

# Writes $3.sig: the signature by the key $1 of the file $3, a zero byte and
# the version identifier $2.
# openssl signs Ed25519 in one go from a file of known size, so the message
# is put together beside the file first.
sign_file() {
  local key=$1 guid=$2 file=$3
  local message=$file.message.next
  if ! { cat -- "$file" && printf '\0%s' "$guid"; } >"$message" ||
    ! openssl pkeyutl -sign -rawin -inkey "$key" -in "$message" -out "$file.sig.next" ||
    [[ $(stat -c %s "$file.sig.next") != 64 ]]; then
    rm -f -- "$message" "$file.sig.next"
    fail "cannot sign $file with $key"
  fi
  rm -f -- "$message"
  mv -f "$file.sig.next" "$file.sig"
}

keygen() {
  local key=$1
  [[ -n $key ]] || usage
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key") || fail "cannot make $key"
  # The DER form of an Ed25519 public key ends in its 32 raw bytes.
  openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | openssl base64 -A
  echo
}

# Text for an XML element.
xml_text() {
  local text=$1
  text=${text//&/&amp;}
  text=${text//</&lt;}
  text=${text//>/&gt;}
  printf '%s' "$text"
}

write_plist() {
  local file=$1 identifier=$2 executable=$3 version=$4
  mkdir -p "$(dirname -- "$file")"
  cat >"$file" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>$(xml_text "$executable")</string>
	<key>CFBundleIdentifier</key>
	<string>$(xml_text "$identifier")</string>
	<key>CFBundleName</key>
	<string>$(xml_text "$executable")</string>
	<key>CFBundleVersion</key>
	<string>$(xml_text "$version")</string>
	<key>CFBundleShortVersionString</key>
	<string>$(xml_text "$version")</string>
	<key>CFBundleIconFile</key>
	<string>AppIcon</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
</dict>
</plist>
EOF
}

# A 16x16 opaque PNG, the bundle's icon.
write_icon() {
  mkdir -p "$(dirname -- "$1")"
  python3 - "$1" <<'EOF'
import struct
import sys
import zlib


def chunk(kind, data):
    return (struct.pack('>I', len(data)) + kind + data +
            struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))


rows = b''.join(b'\x00' + bytes((0x20, 0x60, 0xc0)) * 16 for _ in range(16))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0)) +
       chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
with open(sys.argv[1], 'wb') as f:
    f.write(png)
EOF
}

# A bundle at $1 whose executable $3 is a copy of the stub.
make_bundle() {
  local bundle=$1 identifier=$2 executable=$3 version=$4 stub=$5
  write_plist "$bundle/Contents/Info.plist" "$identifier" "$executable" "$version"
  mkdir -p "$bundle/Contents/MacOS"
  cp -- "$stub" "$bundle/Contents/MacOS/$executable"
  chmod 0755 "$bundle/Contents/MacOS/$executable"
  write_icon "$bundle/Contents/Resources/AppIcon.png"
}

# Zips the folder $2 of $1 beside it, adds the extra entries that follow
# (each as two words: "path", "file" or "link", then NAME=VALUE; the "path"
# ones first), signs the archive with the key $4 as one of version $5 and
# moves it and its signature to $3 and $3.sig, replacing what is there.
zip_folder() {
  local parent=$1 top=$2 out=$3 key=$4 guid=$5
  shift 5
  local next="$parent/archive.zip"
  (cd "$parent" && zip -q -r -y "$next" "$top") || fail "cannot zip $top"
  # Extra files are zipped by zip itself, from a folder of links named as
  # their entries (followed, as zip does without -y), so that each is
  # stored or deflated as it would be in any zip of the client.
  local entries=() pair name staged=$parent/extra-files
  while (($# > 0)) && [[ $1 == path ]]; do
    pair=$2
    name=${pair%%=*}
    mkdir -p -- "$staged/$(dirname -- "$name")" || fail "cannot stage $name"
    ln -sfn -- "$(absolute "${pair#*=}")" "$staged/$name" || fail "cannot stage $name"
    entries+=("$name")
    shift 2
  done
  if ((${#entries[@]} > 0)); then
    (cd "$staged" && zip -q "$next" -- "${entries[@]}") || fail "cannot add the extra files"
  fi
  if (($# > 0)); then
    python3 - "$next" "$@" <<'EOF' || fail "cannot add the extra entries"
import sys
import warnings
import zipfile

warnings.simplefilter('ignore')  # a duplicate name is what a test may want
archive, pairs = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(archive, 'a', compression=zipfile.ZIP_DEFLATED) as z:
    for kind, pair in zip(pairs[0::2], pairs[1::2]):
        name, _, value = pair.partition('=')
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
        info.create_system = 3  # Unix, so that the mode below counts
        if kind == 'link':
            info.external_attr = 0o120777 << 16
            info.compress_type = zipfile.ZIP_STORED
        else:
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, value.encode('utf-8', 'surrogateescape'))
EOF
  fi
  sign_file "$key" "$guid" "$next"
  mv -f -- "$next" "$out"
  mv -f -- "$next.sig" "$out.sig"
}

# Fails unless $1 is NAME=PATH with NAME a relative path without "." or
# ".." parts (zip would store another name) and PATH an existing file.
extra_file_arg() {
  local pair=$1 part
  [[ $pair == *=* ]] || fail "--extra-file takes NAME=PATH"
  local name=${pair%%=*} path=${pair#*=}
  [[ -n $name && $name != /* && $name != */ ]] || fail "--extra-file: $name is no relative file name"
  local parts
  IFS=/ read -r -a parts <<<"$name"
  for part in "${parts[@]}"; do
    [[ -n $part && $part != . && $part != .. ]] || fail "--extra-file: $name has an empty, . or .. part"
  done
  [[ -f $path ]] || fail "--extra-file: no file $path"
}

client() {
  local product=$1
  shift
  local stub="" key="" guid="" out="" version="1.0.0.1" top=""
  local files=() extras=()
  while (($# > 0)); do
    case $1 in
      --stub) stub=${2-}; shift 2 || usage ;;
      --key) key=${2-}; shift 2 || usage ;;
      --guid) guid=${2-}; shift 2 || usage ;;
      --out) out=${2-}; shift 2 || usage ;;
      --version) version=${2-}; shift 2 || usage ;;
      --top) top=${2-}; shift 2 || usage ;;
      --extra-file) extra_file_arg "${2-}"
        files+=(path "$2"); shift 2 ;;
      --extra-entry) [[ ${2-} == *=* ]] || fail "--extra-entry takes NAME=TEXT"
        extras+=(file "$2"); shift 2 ;;
      --extra-link) [[ ${2-} == *=* ]] || fail "--extra-link takes NAME=TARGET"
        extras+=(link "$2"); shift 2 ;;
      *) usage ;;
    esac
  done
  [[ -n $stub && -n $key && -n $guid && -n $out ]] || usage
  guid_arg "$guid"
  [[ -f $stub && -x $stub ]] || fail "no executable stub at $stub"
  [[ -z $top || ($top == *.app && $top != */*) ]] || fail "--top is a folder name ending in .app"
  [[ -f $key ]] || fail "no key at $key"
  out=$(absolute "$out")
  local work
  work=$(make_work_folder)
  work_folder=$work
  umask 022
  case $product in
    player)
      top=${top:-ZorvatPlayer.app}
      make_bundle "$work/$top" com.zorvat.ZorvatPlayer ZorvatPlayer "$version" "$stub"
      ;;
    vantry)
      top=${top:-ZorvatVantry.app}
      make_bundle "$work/$top" com.Zorvat.ZorvatVantry ZorvatVantry "$version" "$stub"
      make_bundle "$work/$top/Contents/MacOS/ZorvatVantry.app" com.Zorvat.ZorvatVantry.Checker \
        ZorvatVantryChecker "$version" "$stub"
      ;;
  esac
  zip_folder "$work" "$top" "$out" "$key" "$guid" "${files[@]}" "${extras[@]}"
}

installer_archive() {
  local bundle="" name="" key="" guid="" out=""
  while (($# > 0)); do
    case $1 in
      --bundle) bundle=${2-}; shift 2 || usage ;;
      --name) name=${2-}; shift 2 || usage ;;
      --key) key=${2-}; shift 2 || usage ;;
      --guid) guid=${2-}; shift 2 || usage ;;
      --out) out=${2-}; shift 2 || usage ;;
      *) usage ;;
    esac
  done
  [[ -n $bundle && -n $name && -n $key && -n $guid && -n $out ]] || usage
  guid_arg "$guid"
  [[ -d $bundle/Contents ]] || fail "$bundle is no bundle folder (no Contents)"
  [[ $name == *.app && $name != */* ]] || fail "--name is a folder name ending in .app"
  [[ -f $key ]] || fail "no key at $key"
  out=$(absolute "$out")
  local work
  work=$(make_work_folder)
  work_folder=$work
  cp -a -- "$bundle" "$work/$name"
  zip_folder "$work" "$name" "$out" "$key" "$guid"
}

command=${1-}
(($# > 0)) && shift
case $command in
  keygen) (($# == 1)) || usage; keygen "$1" ;;
  player | vantry) client "$command" "$@" ;;
  installer) installer_archive "$@" ;;
  sign)
    [[ ${1-} == --key && ${3-} == --guid && $# == 5 ]] || usage
    [[ -f $2 ]] || fail "no key at $2"
    guid_arg "$4"
    [[ -f $5 ]] || fail "no file $5"
    sign_file "$2" "$4" "$5"
    ;;
  *) usage ;;
esac
