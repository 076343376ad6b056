(function(){var K=__KEYS__;var el=__FIND__(__SEL__);if(!el)return null;var text=__TEXT__;
el.focus();
if(el.isContentEditable){el.textContent=text;}
else if('value' in el){var W=el.ownerDocument&&el.ownerDocument.defaultView||window;var proto=el instanceof W.HTMLTextAreaElement?W.HTMLTextAreaElement.prototype:W.HTMLInputElement.prototype;
var d=Object.getOwnPropertyDescriptor(proto,'value');if(d&&d.set){d.set.call(el,text);}else{el.value=text;}}
else{var no={};no[K.TypeAnswer.ok]=false;no[K.TypeAnswer.reason]='元素不是输入框';return no;}
el.dispatchEvent(new Event('input',{bubbles:true,composed:true}));
el.dispatchEvent(new Event('change',{bubbles:true,composed:true}));
var a={};a[K.TypeAnswer.ok]=true;a[K.TypeAnswer.tag]=String(el.tagName||'').toLowerCase();return a;})()
