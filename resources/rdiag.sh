# Diagnosis of a Pallex sensor, for people: its system, wireless interfaces and their monitor-mode support, the
# capture tools present, and whether this account may capture. Read-only; always exits 0.

section() { printf '\n== %s ==\n' "$1"; }
have() { command -v "$1" >/dev/null 2>&1; }

section "System"
printf 'Host: %s\n' "$(uname -n)"
printf 'Kernel: %s\n' "$(uname -srm)"
[ -r /etc/os-release ] && printf 'OS: %s\n' "$(. /etc/os-release && printf '%s' "${PRETTY_NAME:-unknown}")"
printf 'User: %s (uid %s)\n' "$(id -un)" "$(id -u)"

section "Network interfaces"
for path in /sys/class/net/*; do
    [ -e "$path" ] || continue
    name=${path##*/}
    kind=other
    [ -d "$path/wireless" ] || [ -e "$path/phy80211" ] && kind=wireless
    [ "$(cat "$path/type" 2>/dev/null)" = 803 ] && kind="wireless, monitor mode"
    printf '%-16s %-24s %s\n' "$name" "$kind" "$(cat "$path/operstate" 2>/dev/null)"
done

section "Wireless interfaces (iw dev)"
if have iw; then
    iw dev 2>&1 || true
    section "Monitor mode support"
    phys=$(iw dev 2>/dev/null | awk '/^phy#/ { sub("#", ""); print }')
    [ -n "$phys" ] || echo "No wireless adapter was found."
    for phy in $phys; do
        if iw phy "$phy" info 2>/dev/null | awk '/Supported interface modes/ { f = 1; next } f && !/\* / { f = 0 } f' | grep -qw monitor; then
            printf '%s: monitor mode supported\n' "$phy"
        else
            printf '%s: monitor mode NOT supported\n' "$phy"
        fi
    done
else
    echo "iw is not installed: no wireless interface can be used."
fi

section "Tools"
for tool in iw ip tcpdump dumpcap sudo; do
    if have "$tool"; then
        printf '%-8s %s\n' "$tool" "$(command -v "$tool")"
    else
        printf '%-8s missing\n' "$tool"
    fi
done
have tcpdump && printf 'tcpdump version: %s\n' "$(tcpdump --version 2>&1 | head -n 1)"
have dumpcap && printf 'dumpcap version: %s\n' "$(dumpcap --version 2>&1 | head -n 1)"
have iw && printf 'iw version: %s\n' "$(iw --version 2>&1 | head -n 1)"

section "Permissions"
if [ "$(id -u)" -eq 0 ]; then
    echo "Running as root: captures are allowed."
elif have sudo; then
    if output=$(sudo -n true 2>&1 </dev/null); then
        echo "sudo without a password: allowed; captures are allowed."
    else
        printf 'sudo without a password is not allowed: %s\n' "${output:-no reason given}"
        echo "Captures need root or password-less sudo for this account."
    fi
else
    echo "Not root and sudo is missing: captures are not allowed."
fi
exit 0
