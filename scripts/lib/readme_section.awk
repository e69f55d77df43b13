# Prints one "## " section of a Markdown README as plain text:
#
#   awk -v section=Windows -f scripts/lib/readme_section.awk README.md
#
# Headings become underlined lines, `code` and **bold** lose their marks,
# [text](target) becomes "text (target)"; indented blocks and the rest stay
# as they are. Lines end in LF; the caller adds CR where it wants CRLF.
function plain(line) {
  gsub(/\*\*/, "", line)
  gsub(/`/, "", line)
  while (match(line, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(line, RSTART, RLENGTH)
    split(link, parts, /\]\(/)
    line = substr(line, 1, RSTART - 1) substr(parts[1], 2) " (" substr(parts[2], 1, length(parts[2]) - 1) ")" \
           substr(line, RSTART + RLENGTH)
  }
  return line
}
function underline(text, mark,    rule) {
  rule = text
  gsub(/./, mark, rule)
  print text
  print rule
}
/^## / {
  inside = (substr($0, 4) == section)
  if (inside) underline(plain(substr($0, 4)), "=")
  next
}
!inside { next }
/^    / { print; next }
/^### / { underline(plain(substr($0, 5)), "-"); next }
{ print plain($0) }
