// Raw HTML is dropped when rendering, but inline tags are separate nodes, so the text between
// `<script>` and `</script>` inside a paragraph would still show. Elements whose content is never
// meant to be read go here with everything they enclose.
const HIDDEN_ELEMENT_OPEN = /^<(script|style)(?:\s[^>]*)?>$/i;

interface Node {
  type: string;
  value?: string;
  children?: Node[];
}

function closing_tag(name: string): RegExp {
  return new RegExp(`^</${name}\\s*>$`, "i");
}

function drop_hidden_runs(children: Node[]): Node[] {
  const kept: Node[] = [];
  let closing: RegExp | null = null;
  for (const child of children) {
    if (closing) {
      if (child.type === "html" && closing.test(child.value ?? "")) closing = null;
      continue;
    }
    const open = child.type === "html" ? HIDDEN_ELEMENT_OPEN.exec(child.value ?? "") : null;
    if (open) {
      closing = closing_tag(open[1]);
      continue;
    }
    kept.push(child);
  }
  return kept;
}

function walk(node: Node): void {
  if (!node.children) return;
  node.children = drop_hidden_runs(node.children);
  node.children.forEach(walk);
}

/** A remark plugin: removes inline script and style elements together with their content. */
export function remark_drop_inline_raw_elements() {
  return (tree: Node) => walk(tree);
}
