package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Pages behind Java's Page objects. Run in a child JVM by {@link PageTest}: the free lists are
 * the process's own, so nothing else may take pages meanwhile.
 */
class PageScenarios {
  private static final int MARK_AT = 100; // past the free list's link in a free page's first bytes

  @BeforeAll
  static void load() {
    NativeLibrary.load();
  }

  private static Page allocated(boolean fromPool) {
    Page p = new Page(0);
    assertEquals(0, p.allocateByteBuf(Page.SIZE, fromPool));
    assertNotNull(p.bbuf);
    return p;
  }

  private static void release(Page p, boolean fromPool) {
    assertEquals(0, Page.releaseMemory(p.bbuf, fromPool));
    p.bbuf = null;
  }

  @Test
  void aPageIsADirectBufferOfTheAskedCapacity() {
    for (int size : new int[] {0, 1, 4096, Page.SIZE}) {
      Page p = new Page(0);
      assertEquals(0, p.allocateByteBuf(size, false));
      assertTrue(p.bbuf.isDirect());
      assertEquals(size, p.bbuf.capacity());
      if (size > 0) {
        p.bbuf.put(size - 1, (byte) 7);
        assertEquals(7, p.bbuf.get(size - 1));
      }
      release(p, false);
    }
  }

  @Test
  void aPageWithABufferKeepsIt() {
    Page p = allocated(false);
    ByteBuffer had = p.bbuf;
    assertEquals(0, p.allocateByteBuf(16, true));
    assertSame(had, p.bbuf);
    release(p, false);
  }

  @Test
  void freedPagesComeBackLastInFirstOut() {
    Page a = allocated(false);
    Page b = allocated(false);
    a.bbuf.put(MARK_AT, (byte) 'a');
    b.bbuf.put(MARK_AT, (byte) 'b');
    release(a, false);
    release(b, false);
    Page first = allocated(false);
    Page second = allocated(false);
    assertEquals('b', first.bbuf.get(MARK_AT));
    assertEquals('a', second.bbuf.get(MARK_AT));
    release(first, false);
    release(second, false);
  }

  @Test
  void anEmptyPoolLendsALibraryPageThatGoesBackByItsAddress() {
    // Without a shared-memory segment the pool has no page to give.
    Page p = allocated(true);
    assertEquals(Page.SIZE, p.bbuf.capacity());
    p.bbuf.put(MARK_AT, (byte) 'p');
    // Released "to the pool", the page still goes back to the list it came from.
    release(p, true);
    Page again = allocated(false);
    assertEquals('p', again.bbuf.get(MARK_AT));
    release(again, false);
  }

  @Test
  void badCapacitiesAndForeignBuffersAreRefused() {
    for (int size : new int[] {-1, Page.SIZE + 1, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
      Page p = new Page(0);
      assertEquals(22, p.allocateByteBuf(size, false), "capacity " + size);
      assertNull(p.bbuf);
    }
    assertEquals(0, Page.releaseMemory(null, false));
    assertEquals(22, Page.releaseMemory(ByteBuffer.allocate(Page.SIZE), false));
    assertEquals(22, Page.releaseMemory(ByteBuffer.allocateDirect(Page.SIZE), true));

    // Given back twice, a page would sit on the free list twice and be lent to two Pages.
    Page p = allocated(false);
    ByteBuffer buf = p.bbuf;
    assertEquals(0, Page.releaseMemory(buf, false));
    assertEquals(22, Page.releaseMemory(buf, false));
    Page x = allocated(false);
    Page y = allocated(false);
    x.bbuf.put(MARK_AT, (byte) 1);
    y.bbuf.put(MARK_AT, (byte) 2);
    assertEquals(1, x.bbuf.get(MARK_AT));
    release(x, false);
    release(y, false);
  }

  @Test
  void decompressChangesNothing() {
    Page p = allocated(false);
    p.bbuf.put(MARK_AT, (byte) 9);
    assertEquals(0, p.decompress());
    assertEquals(9, p.bbuf.get(MARK_AT));
    release(p, false);
  }
}
