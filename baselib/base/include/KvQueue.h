#pragma once
// Pack queue: an unbounded first-in first-out queue of pack pointers, safe
// between any number of producers and consumers. An empty queue answers at
// once with none.
#include <cstddef>

struct KvQueueRecord;
typedef KvQueueRecord* QueId;

QueId CreateQueue(int packNumber);  // none when the queue cannot be made
int DeleteQueue(QueId queue);       // 0, or -1 when given none
void PushQueue(QueId queue, unsigned char* pack);
// Puts a pack in front of the oldest, so that it is the next one popped.
void PushQueueFront(QueId queue, unsigned char* pack);
unsigned char* PopQueue(QueId queue);
unsigned char* FrontQueue(QueId queue);
bool IsQueueEmpty(QueId queue);
int CurrentSize(QueId queue);
