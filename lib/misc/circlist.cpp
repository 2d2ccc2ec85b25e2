#include "misc/circlist.h"

void List_Init(ListLink *link) {
  link->prev = link;
  link->next = link;
}

void List_Splice(ListLink *a, ListLink *b) {
  ListLink *aPrev = a->prev;
  ListLink *bPrev = b->prev;
  // a's predecessor now leads into b's ring, whose last link leads back to a.
  aPrev->next = b;
  b->prev = aPrev;
  bPrev->next = a;
  a->prev = bPrev;
}

// Splitting is splicing undone: the same four pointer swaps.
void List_Split(ListLink *a, ListLink *b) { List_Splice(a, b); }

void List_Remove(ListLink *a) { List_Split(a, a->next); }

void List_InsertBefore(ListLink *a, ListLink *b) { List_Splice(a, b); }

void List_InsertAfter(ListLink *a, ListLink *b) { List_Splice(a->next, b); }
