// A list of any length that keeps only the rows in view (and a few around
// them) in the document. Rows have one fixed height; the data comes from a
// source that may still be loading: { count(), item(i), ensure(from, to) }.

const OVERSCAN = 8;

export class VirtualList {
  // render(i, item, el): fills el (a fresh row made by make()) for item i;
  // item is undefined while it loads.
  constructor(el, {rowHeight, make, render}) {
    this.el = el;
    this.space = el.querySelector('.vlist-space');
    this.rowHeight = rowHeight;
    this.make = make;
    this.render = render;
    this.rows = new Map();  // index -> { el, item }
    this.source = null;
    this.cursor = -1;
    this.frame = 0;
    el.addEventListener('scroll', () => this.schedule(), {passive: true});
    new ResizeObserver(() => this.schedule()).observe(el);
  }

  setSource(source, {keepScroll = false} = {}) {
    this.source = source;
    for (const row of this.rows.values()) row.el.remove();
    this.rows.clear();
    if (!keepScroll) {
      this.el.scrollTop = 0;
      this.cursor = -1;
    }
    this.update();
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => this.update());
  }

  // Re-renders the rows whose item changed (a load finished, the selection
  // moved) and adds and drops rows for the scroll position.
  update(force = false) {
    this.frame = 0;
    const count = this.source ? this.source.count() : 0;
    this.space.style.height = `${count * this.rowHeight}px`;
    const top = this.el.scrollTop;
    const height = this.el.clientHeight || 600;
    const from = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const to = Math.min(count, Math.ceil((top + height) / this.rowHeight) + OVERSCAN);
    for (const [i, row] of this.rows) {
      if (i < from || i >= to) {
        row.el.remove();
        this.rows.delete(i);
      }
    }
    for (let i = from; i < to; i++) {
      const item = this.source.item(i);
      let row = this.rows.get(i);
      if (row && row.item === item && !force) continue;
      const el = this.make();
      el.style.top = `${i * this.rowHeight}px`;
      el.classList.toggle('cursor', i === this.cursor);
      this.render(i, item, el);
      if (row)
        row.el.replaceWith(el);
      else
        this.el.append(el);
      this.rows.set(i, {el, item});
    }
    if (this.source && to > from) this.source.ensure(from, to);
  }

  // Moves the keyboard cursor by delta rows and keeps it in view.
  move(delta) {
    const count = this.source ? this.source.count() : 0;
    if (!count) return;
    this.cursor = Math.min(count - 1, Math.max(0, this.cursor + delta));
    const y = this.cursor * this.rowHeight;
    if (y < this.el.scrollTop)
      this.el.scrollTop = y;
    else if (y + this.rowHeight > this.el.scrollTop + this.el.clientHeight) {
      this.el.scrollTop = y + this.rowHeight - this.el.clientHeight;
    }
    this.update(true);
  }

  cursorItem() {
    return this.cursor >= 0 && this.source ? this.source.item(this.cursor) : undefined;
  }
}
